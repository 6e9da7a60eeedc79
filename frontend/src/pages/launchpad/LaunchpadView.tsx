import { FolderOpen, Monitor, RefreshCw, SquareTerminal } from "lucide-react";
import { useEffect, useState } from "react";
import { FolderPicker } from "../../components/FolderPicker";
import { StatusLine } from "../../components/StatusLine";
import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import { hostErrorText, launchDesktopService, openTerminalInPath } from "../../lib/host";
import { envStore, useEnvStore } from "../../stores/envStore";

export type LaunchAgentKey = "claude" | "codex" | "opencode";

/** Agent command lines, in display order; `key` is also the report entry. */
export const LAUNCH_AGENTS: readonly { key: LaunchAgentKey; label: string; command: string }[] = [
  { key: "claude", label: "Claude Code", command: "claude" },
  { key: "codex", label: "Codex", command: "codex" },
  { key: "opencode", label: "OpenCode", command: "opencode" },
];

/** Local desktop front ends, in display order; `key` is the service name the host knows. */
export const DESKTOP_SERVICES: readonly { key: string; label: string; placeholder: string }[] = [
  { key: "aionui", label: "AionUi", placeholder: "AionUi 安装目录路径" },
  { key: "claudecodeui", label: "claudecodeui", placeholder: "claudecodeui 项目目录路径" },
];

const launchButtonClass =
  "h-9 w-full rounded-[10px] bg-[var(--aion-primary)] px-4 text-sm font-medium text-white disabled:opacity-55";

/** Starts agent command lines in console windows and the local desktop front ends. */
export function LaunchpadView() {
  const env = useEnvStore((s) => s.env);
  const checking = useEnvStore((s) => s.loading);
  const [projectPath, setProjectPath] = useState("");
  const [serviceFolders, setServiceFolders] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [status, setStatus] = useStatusLine(STATUS_CLEAR_MS);

  useEffect(() => {
    envStore.getState().ensureChecked();
  }, []);

  async function launchAgent(agent: (typeof LAUNCH_AGENTS)[number]) {
    setBusy(agent.key);
    try {
      await openTerminalInPath(projectPath === "" ? "~" : projectPath, agent.command, agent.key);
      setStatus({ ok: true, text: `已在新终端启动 ${agent.label}` });
    } catch (err) {
      setStatus({ ok: false, text: hostErrorText(err) });
    } finally {
      setBusy(null);
    }
  }

  async function launchService(service: (typeof DESKTOP_SERVICES)[number]) {
    const folder = (serviceFolders[service.key] ?? "").trim();
    if (!folder) {
      setStatus({ ok: false, text: `请输入 ${service.label} 的安装路径` });
      return;
    }
    setBusy(service.key);
    try {
      await launchDesktopService(service.key, folder);
      setStatus({ ok: true, text: `已启动 ${service.label}` });
    } catch (err) {
      setStatus({ ok: false, text: hostErrorText(err) });
    } finally {
      setBusy(null);
    }
  }

  return (
    <div className="space-y-4">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <p className="text-xs font-semibold tracking-wide text-[var(--aion-primary)]">
            Launchpad
          </p>
          <h1 className="text-xl font-semibold">启动台</h1>
          <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">
            快速启动 Agent CLI 和桌面服务
          </p>
        </div>
        <button
          type="button"
          disabled={checking}
          onClick={() => void envStore.getState().refresh()}
          className="flex h-9 items-center gap-1.5 rounded-[10px] border border-gray-200 bg-white px-3 text-sm font-medium disabled:opacity-55"
        >
          <RefreshCw size={15} className={checking ? "animate-spin" : ""} />
          {checking ? "检测中..." : "刷新"}
        </button>
      </header>

      <StatusLine status={status} />

      <section className="space-y-3 rounded-2xl border border-gray-200 bg-white p-4">
        <div className="flex items-center gap-2">
          <FolderOpen size={16} className="text-[var(--aion-primary)]" />
          <h2 className="text-base font-semibold">项目目录</h2>
          <span className="text-xs text-[var(--aion-text-tertiary)]">CLI 启动位置</span>
        </div>
        <FolderPicker
          value={projectPath}
          onChange={setProjectPath}
          label="项目目录"
          placeholder="留空则为用户主目录"
        />
      </section>

      <section className="space-y-3">
        <div className="flex items-center gap-2">
          <SquareTerminal size={16} className="text-[var(--aion-primary)]" />
          <h2 className="text-base font-semibold">Agent CLI</h2>
          <span className="text-xs text-[var(--aion-text-tertiary)]">打开新终端窗口</span>
        </div>
        <div className="grid gap-3 sm:grid-cols-3">
          {LAUNCH_AGENTS.map((agent) => {
            const installed = Boolean(env?.[agent.key]?.installed);
            return (
              <article
                key={agent.key}
                data-launch={agent.key}
                className="flex min-w-0 flex-col gap-2 rounded-2xl border border-gray-200 bg-white p-4"
              >
                <div className="flex items-center gap-2">
                  <h3 className="min-w-0 flex-1 truncate font-semibold">{agent.label}</h3>
                  <span
                    className={`rounded-full px-2.5 py-0.5 text-xs font-medium ${
                      installed ? "bg-emerald-50 text-emerald-700" : "bg-gray-100 text-gray-500"
                    }`}
                  >
                    {installed ? "已安装" : "未安装"}
                  </span>
                </div>
                <code className="font-mono text-xs text-[var(--aion-text-secondary)]">
                  {agent.command}
                </code>
                <button
                  type="button"
                  disabled={!installed || busy === agent.key}
                  onClick={() => void launchAgent(agent)}
                  className={launchButtonClass}
                >
                  {busy === agent.key ? "启动中..." : "启动"}
                </button>
              </article>
            );
          })}
        </div>
      </section>

      <section className="space-y-3">
        <div className="flex items-center gap-2">
          <Monitor size={16} className="text-[var(--aion-primary)]" />
          <h2 className="text-base font-semibold">桌面服务</h2>
          <span className="text-xs text-[var(--aion-text-tertiary)]">从本地目录启动</span>
        </div>
        <div className="grid gap-3 sm:grid-cols-2">
          {DESKTOP_SERVICES.map((service) => (
            <article
              key={service.key}
              data-launch={service.key}
              className="flex min-w-0 flex-col gap-2 rounded-2xl border border-gray-200 bg-white p-4"
            >
              <div className="flex items-baseline gap-2">
                <h3 className="font-semibold">{service.label}</h3>
                <span className="text-xs text-[var(--aion-text-tertiary)]">安装目录</span>
              </div>
              <FolderPicker
                value={serviceFolders[service.key] ?? ""}
                onChange={(value) => setServiceFolders((all) => ({ ...all, [service.key]: value }))}
                label={`${service.label} 安装目录`}
                placeholder={service.placeholder}
              />
              <button
                type="button"
                disabled={busy === service.key}
                onClick={() => void launchService(service)}
                className={launchButtonClass}
              >
                {busy === service.key ? "启动中..." : "启动"}
              </button>
            </article>
          ))}
        </div>
      </section>
    </div>
  );
}
