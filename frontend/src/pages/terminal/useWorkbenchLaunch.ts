import { useState } from "react";
import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import { hostErrorText, killTerminal, spawnTerminal, type EnvironmentReport } from "../../lib/host";
import { envStore } from "../../stores/envStore";
import {
  agentDisplayName,
  buildAgentCommand,
  buildResumeCommand,
  isSafeSessionId,
  shortResumeTitle,
  WORKBENCH_AGENTS,
  type WorkbenchAgent,
} from "./workbench";
import { workbenchStore, type WorkbenchTab } from "./workbenchStore";

/** What the history page hands over in the router state to resume a session. */
export interface ResumeSession {
  provider: string;
  sessionId: string;
  projectPath: string;
  title: string;
}

const TERMINAL_COLS = 80;
const TERMINAL_ROWS = 24;

export function isAgentInstalled(env: EnvironmentReport | null, agent: WorkbenchAgent): boolean {
  return env?.[agent.envKey]?.installed === true;
}

function notInstalledNotice(agent: WorkbenchAgent): string {
  return `${agent.label} 未安装，请先在“环境安装”中安装`;
}

/**
 * Starting, resuming and closing the workbench's terminals: the starting marker (the key of
 * the agent being started, or null) and the page's notice line go with them.
 */
export function useWorkbenchLaunch() {
  const [starting, setStarting] = useState<string | null>(null);
  const [notice, setNoticeStatus] = useStatusLine(STATUS_CLEAR_MS);

  const setNotice = (text: string) => setNoticeStatus({ ok: false, text });

  async function spawnInTab(
    agentKey: string,
    folder: string,
    command: string,
    label: (openTabs: number) => string,
  ) {
    setStarting(agentKey);
    try {
      const terminalId = await spawnTerminal(
        folder,
        command,
        agentKey,
        TERMINAL_COLS,
        TERMINAL_ROWS,
      );
      const store = workbenchStore.getState();
      store.addTab({ terminalId, label: label(store.tabs.length), cwd: folder });
    } catch (err) {
      setNotice(hostErrorText(err));
    } finally {
      setStarting(null);
    }
  }

  async function startAgent(agent: WorkbenchAgent) {
    const { projectPath, autoMode } = workbenchStore.getState();
    const folder = projectPath.trim();
    if (!folder) {
      setNotice("启动 Agent CLI 前请选择项目目录");
      return;
    }
    if (!isAgentInstalled(envStore.getState().env, agent)) {
      setNotice(notInstalledNotice(agent));
      return;
    }
    await spawnInTab(
      agent.key,
      folder,
      buildAgentCommand(agent.key, autoMode),
      (openTabs) => `${agent.label} ${openTabs + 1}`,
    );
  }

  async function resume(session: ResumeSession) {
    setNoticeStatus(null);
    const agent = WORKBENCH_AGENTS.find((a) => a.key === session.provider);
    if (!agent) {
      setNotice(`不支持的 Agent: ${session.provider}`);
      return;
    }
    if (!isSafeSessionId(session.sessionId)) {
      setNotice("会话 ID 包含不支持的字符，无法安全恢复");
      return;
    }
    if (!isAgentInstalled(envStore.getState().env, agent)) {
      setNotice(notInstalledNotice(agent));
      return;
    }
    const folder = session.projectPath.trim();
    if (!folder) {
      setNotice("会话缺少项目目录，无法恢复");
      return;
    }
    const store = workbenchStore.getState();
    store.setProjectPath(folder);
    await spawnInTab(
      session.provider,
      folder,
      buildResumeCommand(session.provider, session.sessionId, store.autoMode),
      () => `${agentDisplayName(session.provider)} ${shortResumeTitle(session.title)}`,
    );
  }

  async function closeTab(tab: WorkbenchTab) {
    try {
      await killTerminal(tab.terminalId);
    } catch {
      // The tab goes all the same.
    }
    workbenchStore.getState().removeTab(tab.tabId);
  }

  return { starting, notice, startAgent, resume, closeTab };
}
