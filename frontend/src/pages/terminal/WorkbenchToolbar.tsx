import { FolderPicker } from "../../components/FolderPicker";
import { TERMINAL_THEMES, type ThemeMode } from "../../components/TerminalPaneHelpers";
import { useEnvStore } from "../../stores/envStore";
import { isAgentInstalled } from "./useWorkbenchLaunch";
import { WORKBENCH_AGENTS, type WorkbenchAgent } from "./workbench";
import { useWorkbenchStore, workbenchStore } from "./workbenchStore";

const THEME_MODES: readonly ThemeMode[] = ["light", "dark"];

const toolButton =
  "h-9 shrink-0 border px-3 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-55";

export interface WorkbenchToolbarProps {
  themeMode: ThemeMode;
  onThemeMode: (mode: ThemeMode) => void;
  /** Key of the agent being started, or null. */
  starting: string | null;
  onStart: (agent: WorkbenchAgent) => void;
  /** Closes the active tab; absent while no tab is active. */
  onCloseActive?: () => void;
}

/** Project folder, auto mode, theme, the agents' start buttons and "关闭当前". */
export function WorkbenchToolbar({
  themeMode,
  onThemeMode,
  starting,
  onStart,
  onCloseActive,
}: WorkbenchToolbarProps) {
  const autoMode = useWorkbenchStore((s) => s.autoMode);
  const projectPath = useWorkbenchStore((s) => s.projectPath);
  const env = useEnvStore((s) => s.env);
  const busy = starting !== null;

  return (
    <div className="flex shrink-0 flex-wrap items-center gap-2">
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
          onClick={() => onThemeMode(mode)}
          className={`${toolButton} ${themeMode === mode ? "border-emerald-500 bg-emerald-50 text-emerald-700" : "bg-white"}`}
        >
          {TERMINAL_THEMES[mode].label}
        </button>
      ))}
      {WORKBENCH_AGENTS.map((agent) => (
        <button
          key={agent.key}
          type="button"
          disabled={busy || !isAgentInstalled(env, agent)}
          onClick={() => onStart(agent)}
          className={`${toolButton} bg-emerald-500 text-white`}
        >
          {starting === agent.key ? "启动中..." : agent.label}
        </button>
      ))}
      {onCloseActive && (
        <button type="button" onClick={onCloseActive} className={`${toolButton} bg-white`}>
          关闭当前
        </button>
      )}
    </div>
  );
}
