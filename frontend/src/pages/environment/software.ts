import type { EnvironmentReport } from "../../lib/host";
import type { MirrorTool } from "./mirrors";

export interface SoftwareRow {
  /** Entry of the environment report. */
  key: keyof EnvironmentReport;
  /** What the install and upgrade commands receive. */
  installKey: string;
  label: string;
  installButton: boolean;
  mirrorTool: MirrorTool | null;
  upgradeButton: boolean;
  optional: boolean;
  note: string | null;
  defaultAgent: boolean;
}

const AGENT_NOTE = "Agent 三选一";

function row(
  key: keyof EnvironmentReport,
  installKey: string,
  label: string,
  extra: Partial<SoftwareRow> = {},
): SoftwareRow {
  return {
    key,
    installKey,
    label,
    installButton: true,
    mirrorTool: null,
    upgradeButton: false,
    optional: false,
    note: null,
    defaultAgent: false,
    ...extra,
  };
}

/** The rows of the environment table, in display order. `git_bash` has none. */
export const SOFTWARE_ROWS: readonly SoftwareRow[] = [
  row("node", "node", "Node.js"),
  row("npm", "node", "npm", { installButton: false, mirrorTool: "npm" }),
  row("pnpm", "pnpm", "pnpm", { optional: true }),
  row("python", "python", "Python", { optional: true }),
  row("pip", "python", "pip", { installButton: false, mirrorTool: "pip", optional: true }),
  row("uv", "uv", "uv", { mirrorTool: "uv", optional: true }),
  row("git", "git", "Git", { optional: true }),
  row("claude", "claude", "Claude Code", {
    upgradeButton: true,
    note: AGENT_NOTE,
    defaultAgent: true,
  }),
  row("codex", "codex", "Codex CLI", { upgradeButton: true, note: AGENT_NOTE }),
  row("opencode", "opencode", "OpenCode", { upgradeButton: true, note: AGENT_NOTE }),
];

const VERSION_RUN = /\d+\.\d+(?:\.\d+)?/;
const VERSION_PREFIX = /^(?:pip|uv|codex-cli|Python|Git git version)\s*/i;

/** The text of the version cell. */
export function formatVersion(version: string | null | undefined): string {
  if (!version) return "-";
  const run = VERSION_RUN.exec(version);
  if (run) return run[0];
  const rest = version.replace(VERSION_PREFIX, "");
  const word = rest.split(/\s/)[0] ?? "";
  return word || version;
}
