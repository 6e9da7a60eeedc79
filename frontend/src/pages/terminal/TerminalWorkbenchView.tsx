import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { FolderPicker } from "../../components/FolderPicker";
import { StatusLine } from "../../components/StatusLine";
import { TerminalPane } from "../../components/TerminalPane";
import { TERMINAL_THEMES, type ThemeMode } from "../../components/TerminalPaneHelpers";
import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import { hostErrorText, killTerminal, spawnTerminal, type EnvironmentReport } from "../../lib/host";
import { envStore, useEnvStore } from "../../stores/envStore";
import {
  agentDisplayName,
  buildAgentCommand,
  buildResumeCommand,
  isSafeSessionId,
  shortResumeTitle,
  WORKBENCH_AGENTS,
  type WorkbenchAgent,
} from "./workbench";
import { useWorkbenchStore, workbenchStore, type WorkbenchTab } from "./workbenchStore";

/** What the history page hands over in the router state to resume a session. */
export interface ResumeSession {
  provider: string;
  sessionId: string;
  projectPath: string;
  title: string;
}

const TERMINAL_COLS = 80;
const TERMINAL_ROWS = 24;
const THEME_MODES: readonly ThemeMode[] = ["light", "dark"];

function isInstalled(env: EnvironmentReport | null, agent: WorkbenchAgent): boolean {
  return env?.[agent.envKey]?.installed === true;
}

function notInstalledNotice(agent: WorkbenchAgent): string {
  return `${agent.label} 未安装，请先在“环境安装”中安装`;
}

function resumeFromState(state: unknown): ResumeSession | null {
  if (!state || typeof state !== "object" || !("resumeSession" in state)) return null;
  const resume = (state as { resumeSession: unknown }).resumeSession;
  if (!resume || typeof resume !== "object") return null;
  const r = resume as Partial<Record<keyof ResumeSession, unknown>>;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    provider: text(r.provider),
    sessionId: text(r.sessionId),
    projectPath: text(r.projectPath),
    title: text(r.title),
  };
}

const toolButton =
  "h-9 shrink-0 border px-3 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-55";

/** The "/terminal" page: agent command lines in terminal tabs. */
export function TerminalWorkbenchView() {
  const tabs = useWorkbenchStore((s) => s.tabs);
  const activeTabId = useWorkbenchStore((s) => s.activeTabId);
  const autoMode = useWorkbenchStore((s) => s.autoMode);
  const projectPath = useWorkbenchStore((s) => s.projectPath);
  const env = useEnvStore((s) => s.env);
  const checked = useEnvStore((s) => s.checked);
  const [themeMode, setThemeMode] = useState<ThemeMode>("dark");
  const [starting, setStarting] = useState<string | null>(null);
  const [notice, setNoticeStatus] = useStatusLine(STATUS_CLEAR_MS);
  const location = useLocation();
  const navigate = useNavigate();
  const handledResumes = useRef(new Set<string>());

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
    const { projectPath: path, autoMode: auto } = workbenchStore.getState();
    const folder = path.trim();
    if (!folder) {
      setNotice("启动 Agent CLI 前请选择项目目录");
      return;
    }
    if (!isInstalled(envStore.getState().env, agent)) {
      setNotice(notInstalledNotice(agent));
      return;
    }
    await spawnInTab(
      agent.key,
      folder,
      buildAgentCommand(agent.key, auto),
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
    if (!isInstalled(envStore.getState().env, agent)) {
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

  // A session handed over by the history page is resumed once, after the
  // environment check, and the router state is dropped so it never runs again.
  useEffect(() => {
    const session = resumeFromState(location.state);
    if (!session) return;
    if (!checked) {
      envStore.getState().ensureChecked();
      return;
    }
    const key = `${session.provider}:${session.sessionId}:${session.projectPath}`;
    if (handledResumes.current.has(key)) return;
    handledResumes.current.add(key);
    void resume(session);
    void navigate(location.pathname, { replace: true, state: null });
    // `resume` reads the stores when it runs; the location and `checked` decide when.
  }, [location, checked]);

  async function closeTab(tab: WorkbenchTab) {
    try {
      await killTerminal(tab.terminalId);
    } catch {
      // The tab goes all the same.
    }
    workbenchStore.getState().removeTab(tab.tabId);
  }

  const activeTab = tabs.find((tab) => tab.tabId === activeTabId) ?? null;
  const busy = starting !== null;

  return (
    <section className="flex h-full min-h-[32rem] flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <label htmlFor="workbench-project" className="shrink-0 text-sm font-medium">
          项目目录
        </label>
        <FolderPicker
          id="workbench-project"
          value={projectPath}
          onChange={(value) => workbenchStore.getState().setProjectPath(value)}
          disabled={busy}
          className="min-w-[16rem] flex-1"
        />
        <button
          type="button"
          aria-pressed={autoMode}
          onClick={() => workbenchStore.getState().setAutoMode(!autoMode)}
          className={`${toolButton} flex items-center gap-2 bg-white`}
        >
          全自动模式
          <span
            className={`rounded-full px-2 text-xs ${autoMode ? "bg-emerald-500 text-white" : "bg-gray-200 text-gray-600"}`}
          >
            {autoMode ? "开" : "关"}
          </span>
        </button>
        {THEME_MODES.map((mode) => (
          <button
            key={mode}
            type="button"
            aria-pressed={themeMode === mode}
            onClick={() => setThemeMode(mode)}
            className={`${toolButton} ${themeMode === mode ? "border-emerald-500 bg-emerald-50 text-emerald-700" : "bg-white"}`}
          >
            {TERMINAL_THEMES[mode].label}
          </button>
        ))}
        {WORKBENCH_AGENTS.map((agent) => (
          <button
            key={agent.key}
            type="button"
            disabled={busy || !isInstalled(env, agent)}
            onClick={() => void startAgent(agent)}
            className={`${toolButton} bg-emerald-500 text-white`}
          >
            {starting === agent.key ? "启动中..." : agent.label}
          </button>
        ))}
        {activeTab && (
          <button
            type="button"
            onClick={() => void closeTab(activeTab)}
            className={`${toolButton} bg-white`}
          >
            关闭当前
          </button>
        )}
      </div>

      <StatusLine status={notice} />

      {tabs.length > 0 ? (
        <div className="flex min-h-0 flex-1 flex-col">
          <div role="tablist" className="flex gap-1 overflow-x-auto">
            {tabs.map((tab) => {
              const active = tab.tabId === activeTabId;
              return (
                <div
                  key={tab.tabId}
                  role="tab"
                  aria-selected={active}
                  title={`${tab.label} - ${tab.cwd}`}
                  onClick={() => workbenchStore.getState().setActiveTabId(tab.tabId)}
                  className={`flex shrink-0 cursor-pointer items-center gap-2 rounded-t-lg border px-3 py-1.5 text-sm ${active ? "border-emerald-500 bg-emerald-50 font-medium text-emerald-700" : "border-gray-200 bg-white text-gray-600"}`}
                >
                  <span>{tab.exited ? `${tab.label} (已结束)` : tab.label}</span>
                  <button
                    type="button"
                    aria-label={`Close ${tab.label}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      void closeTab(tab);
                    }}
                    className="flex h-5 w-5 items-center justify-center rounded text-gray-500 hover:bg-gray-200"
                  >
                    ×
                  </button>
                </div>
              );
            })}
          </div>
          <div
            data-testid="terminal-area"
            className="relative min-h-[24rem] flex-1 overflow-hidden rounded-b-lg"
            style={{ background: TERMINAL_THEMES[themeMode].palette.background }}
          >
            {tabs.map((tab) => {
              const active = tab.tabId === activeTabId;
              return (
                <div
                  key={tab.tabId}
                  className={`absolute inset-0 p-2 ${active ? "" : "hidden"}`}
                  aria-hidden={!active}
                >
                  <TerminalPane
                    terminalId={tab.terminalId}
                    themeMode={themeMode}
                    isActive={active}
                    onExit={() => workbenchStore.getState().markTabExited(tab.tabId)}
                  />
                </div>
              );
            })}
          </div>
        </div>
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 rounded-xl border border-dashed border-gray-300 p-10 text-center">
          <h1 className="text-xl font-semibold">工作台</h1>
          <p className="text-sm text-gray-500">选择项目目录，点击上方按钮启动 Agent CLI</p>
        </div>
      )}
    </section>
  );
}
