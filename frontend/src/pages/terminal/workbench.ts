// The agents the workbench starts and the command lines it types into their terminals.

export interface WorkbenchAgent {
  key: "claude" | "codex";
  label: string;
  command: string;
  /** The environment report's entry that must be installed before the agent starts. */
  envKey: "claude" | "codex";
  autoModeFlags: string;
}

const CLAUDE: WorkbenchAgent = {
  key: "claude",
  label: "Claude",
  command: "claude",
  envKey: "claude",
  autoModeFlags: "--permission-mode auto",
};

const CODEX: WorkbenchAgent = {
  key: "codex",
  label: "Codex",
  command: "codex",
  envKey: "codex",
  autoModeFlags: "--sandbox workspace-write --ask-for-approval never",
};

/** In button order. */
export const WORKBENCH_AGENTS: readonly WorkbenchAgent[] = [CLAUDE, CODEX];

/** The command line that starts an agent: codex for the key codex, claude for any other. */
export function buildAgentCommand(agentKey: string, autoMode: boolean): string {
  const agent = agentKey === "codex" ? CODEX : CLAUDE;
  return autoMode ? `${agent.command} ${agent.autoModeFlags}` : agent.command;
}

/** The command line that resumes a stored session of the provider. */
export function buildResumeCommand(provider: string, sessionId: string, autoMode: boolean): string {
  const quoted = `"${sessionId.replace(/"/g, '\\"')}"`;
  if (provider === "codex") {
    return `${buildAgentCommand("codex", autoMode)} resume ${quoted}`;
  }
  return `${buildAgentCommand("claude", autoMode)} --resume ${quoted}`;
}

/**
 * Whether a session id may stand in a command line: plain characters only, and no "-" at its
 * start, where the agent would take the id for a flag of its own.
 */
export function isSafeSessionId(sessionId: string): boolean {
  return /^[A-Za-z0-9._:][A-Za-z0-9._:-]*$/.test(sessionId);
}

export function agentDisplayName(provider: string): string {
  return provider === "codex" ? "Codex" : "Claude";
}

const TITLE_LIMIT = 18;

/** The title part of a resumed session's tab caption. */
export function shortResumeTitle(title: string): string {
  const trimmed = (title ?? "").trim();
  if (trimmed.length <= TITLE_LIMIT) return trimmed || "Resume";
  return `${trimmed.slice(0, TITLE_LIMIT)}...`;
}
