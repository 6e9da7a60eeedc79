import { useEffect, useState } from "react";
import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import { StatusLine } from "../../components/StatusLine";
import { hostErrorText, setMirror } from "../../lib/host";
import { missingRequiredSoftware } from "../../lib/helpers";
import { envStore, useEnvStore } from "../../stores/envStore";
import { mirrorStore, useMirrorStore } from "../../stores/mirrorStore";
import { DOMESTIC_MIRRORS, MIRROR_TOOLS, type MirrorTool } from "./mirrors";
import { MirrorDialog } from "./MirrorDialog";
import { formatVersion, SOFTWARE_ROWS, type SoftwareRow } from "./software";
import { ResultPanel } from "./ResultPanel";
import { InstallProgressBar, InstallStatusBadge } from "./widgets";

const REINSTALL_QUESTION = "将重装 Node.js 与默认 Agent（Claude Code），确定吗？";
const UPGRADE_NEEDS_NPM = "升级 Agent 需要先安装 Node.js/npm";

const headerButton =
  "h-9 rounded-[10px] px-3 text-sm font-medium whitespace-nowrap disabled:opacity-55";
const filledButton = `${headerButton} bg-emerald-600 text-white`;
const outlinedButton = `${headerButton} border border-gray-200 bg-white`;
const rowButton =
  "h-8 rounded-[10px] px-3 text-xs font-medium whitespace-nowrap disabled:opacity-55";

interface RowProps {
  row: SoftwareRow;
  onMirror: (tool: MirrorTool) => void;
}

function SoftwareTableRow({ row, onMirror }: RowProps) {
  const entry = useEnvStore((s) => s.env?.[row.key] ?? null);
  const npmInstalled = useEnvStore((s) => Boolean(s.env?.npm?.installed));
  const installing = useEnvStore((s) => s.installing);
  const installed = Boolean(entry?.installed);

  return (
    <tr className="border-t border-[var(--aion-border-2)]">
      <td className="px-4 py-3">
        <div className="flex flex-wrap items-center gap-1.5">
          <span className="text-sm font-medium">{row.label}</span>
          {row.optional && (
            <span className="rounded-full bg-gray-100 px-2 py-0.5 text-xs text-gray-500">可选</span>
          )}
          {row.note && (
            <span className="rounded-full bg-emerald-50 px-2 py-0.5 text-xs text-emerald-700">
              {row.note}
              {row.defaultAgent ? " 默认" : ""}
            </span>
          )}
        </div>
      </td>
      <td className="px-4 py-3">
        <InstallStatusBadge installed={installed} />
      </td>
      <td className="px-4 py-3 font-mono text-xs">{formatVersion(entry?.version)}</td>
      <td className="px-4 py-3">
        <div className="flex flex-wrap justify-end gap-2">
          {row.installButton && (
            <button
              type="button"
              disabled={installing}
              onClick={() => void envStore.getState().install(row.installKey)}
              className={
                installed
                  ? `${rowButton} border border-gray-200 bg-white`
                  : `${rowButton} bg-emerald-600 text-white`
              }
            >
              {installed ? "重新安装" : "安装"}
            </button>
          )}
          {row.mirrorTool && (
            <button
              type="button"
              onClick={() => onMirror(row.mirrorTool!)}
              className={`${rowButton} border border-gray-200 bg-white`}
            >
              配置镜像
            </button>
          )}
          {row.upgradeButton && (
            <button
              type="button"
              disabled={installing || !npmInstalled}
              title={npmInstalled ? undefined : UPGRADE_NEEDS_NPM}
              onClick={() => void envStore.getState().upgradeAgent(row.installKey)}
              className={`${rowButton} border border-gray-200 bg-white`}
            >
              升级
            </button>
          )}
        </div>
      </td>
    </tr>
  );
}

/** Installing and upgrading the development tools, and the package mirrors. */
export function EnvironmentView() {
  const env = useEnvStore((s) => s.env);
  const loading = useEnvStore((s) => s.loading);
  const installing = useEnvStore((s) => s.installing);
  const error = useEnvStore((s) => s.error);
  const progress = useEnvStore((s) => s.progress);
  const mirrors = useMirrorStore((s) => s.mirrors);

  const [dialogTool, setDialogTool] = useState<MirrorTool | null>(null);
  const [status, setStatus] = useStatusLine(STATUS_CLEAR_MS);
  const resultLines = useEnvStore((s) => s.resultLines);

  useEffect(() => {
    envStore.getState().ensureChecked();
    void mirrorStore.getState().refresh();
  }, []);

  const missing = env ? missingRequiredSoftware(env).length : 0;

  async function installRequired() {
    const report = envStore.getState().env;
    if (!report) return;
    if (missingRequiredSoftware(report).length === 0) {
      setStatus({ ok: true, text: "必需环境已就绪，无需操作" });
      return;
    }
    // The store keeps the lines, so they are there when the user comes back.
    await envStore.getState().installAll();
    await envStore.getState().refresh();
  }

  async function reinstallRequired() {
    if (!window.confirm(REINSTALL_QUESTION)) return;
    await envStore.getState().reinstallRequired();
    await envStore.getState().refresh();
  }

  async function setDomesticMirrors() {
    const lines: string[] = [];
    for (const tool of MIRROR_TOOLS) {
      const url = DOMESTIC_MIRRORS[tool];
      try {
        await setMirror(tool, url);
        lines.push(`${tool}: 已配置为 ${url}`);
      } catch (err) {
        lines.push(`${tool}: 失败 - ${hostErrorText(err)}`);
      }
    }
    envStore.getState().setResultLines(lines);
    await mirrorStore.getState().refresh();
  }

  /** A refused setting rejects, and the dialog shows its error and stays open. */
  async function confirmMirror(tool: MirrorTool, url: string) {
    await setMirror(tool, url);
    setStatus({ ok: true, text: `${tool} 镜像已设置为 ${url}` });
    setDialogTool(null);
    await mirrorStore.getState().refresh();
  }

  function recheck() {
    void envStore.getState().refresh();
    void mirrorStore.getState().refresh();
  }

  if (loading && !env) {
    return <p className="text-sm text-[var(--aion-text-secondary)]">检测环境中...</p>;
  }

  return (
    <div className="space-y-4">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h1 className="text-xl font-semibold">环境安装</h1>
          {env && (
            <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">
              {missing === 0 ? "必需环境已就绪" : `${missing} 个必需项待安装`}
            </p>
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          <button
            type="button"
            disabled={installing || missing === 0}
            onClick={() => void installRequired()}
            className={filledButton}
          >
            一键安装必需项
          </button>
          <button
            type="button"
            disabled={installing}
            onClick={() => void reinstallRequired()}
            className={outlinedButton}
          >
            一键重装必需软件
          </button>
          <button
            type="button"
            onClick={() => void setDomesticMirrors()}
            className={outlinedButton}
          >
            一键配置国内镜像
          </button>
          <button type="button" disabled={loading} onClick={recheck} className={outlinedButton}>
            {loading ? "检测中..." : "重新检测"}
          </button>
        </div>
      </header>

      {/* What the page's actions answer stays in view while the table scrolls under it. */}
      <div className="sticky top-0 z-10 space-y-2 rounded-xl bg-[var(--aion-bg-base)]/90 backdrop-blur empty:hidden">
        <StatusLine status={status} className="px-1" />
        {error && <p className="px-1 text-sm break-all text-red-600">{error}</p>}
        {installing && progress && (
          <InstallProgressBar
            stage={progress.stage}
            percent={progress.percent}
            label={progress.message}
          />
        )}
      </div>
      {resultLines && (
        <ResultPanel lines={resultLines} onClose={() => envStore.getState().setResultLines(null)} />
      )}

      <section className="overflow-x-auto rounded-2xl border border-gray-200 bg-white">
        <table className="w-full min-w-[36rem] text-left">
          <thead>
            <tr>
              <th className="px-4 py-2.5">软件</th>
              <th className="px-4 py-2.5">状态</th>
              <th className="px-4 py-2.5">版本</th>
              <th className="px-4 py-2.5 text-right">操作</th>
            </tr>
          </thead>
          <tbody>
            {SOFTWARE_ROWS.map((row) => (
              <SoftwareTableRow key={row.key} row={row} onMirror={setDialogTool} />
            ))}
          </tbody>
        </table>
      </section>

      {dialogTool && (
        <MirrorDialog
          key={dialogTool}
          tool={dialogTool}
          current={mirrors?.[dialogTool] ?? null}
          onClose={() => setDialogTool(null)}
          onConfirm={(url) => confirmMirror(dialogTool, url)}
        />
      )}
    </div>
  );
}
