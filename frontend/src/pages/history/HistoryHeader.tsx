import { History, RefreshCw } from "lucide-react";
import { HISTORY_PROVIDERS, type HistoryProvider } from "./sessions";

/** Title, provider switch, refresh button and the counts of loaded sessions. */
export function HistoryHeader({
  provider,
  onSelect,
  loading,
  refreshDisabled,
  onRefresh,
  counts,
}: {
  provider: HistoryProvider;
  onSelect: (provider: HistoryProvider) => void;
  /** The selected provider is loading. */
  loading: boolean;
  refreshDisabled: boolean;
  onRefresh: () => void;
  counts: Record<HistoryProvider, number>;
}) {
  return (
    <header className="flex flex-wrap items-start justify-between gap-3">
      <div className="flex min-w-0 items-start gap-3">
        <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-[var(--aion-primary-soft)] text-[var(--aion-primary)]">
          <History size={20} strokeWidth={2.2} />
        </span>
        <div className="min-w-0">
          <h1 className="text-xl font-semibold">历史记录</h1>
          <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">
            恢复之前的 Agent 对话历史记录，按项目目录归档 Claude 和 Codex 会话。
          </p>
        </div>
      </div>
      <div className="flex flex-col items-end gap-2">
        <div className="flex flex-wrap items-center gap-2">
          {HISTORY_PROVIDERS.map((p) => (
            <button
              key={p.key}
              type="button"
              aria-pressed={p.key === provider}
              onClick={() => onSelect(p.key)}
              className={`h-9 rounded-[10px] border px-4 text-sm font-medium ${
                p.key === provider
                  ? "border-[var(--aion-primary)] bg-[var(--aion-primary)] text-white"
                  : "border-gray-200 bg-white text-[var(--aion-text-secondary)]"
              }`}
            >
              {p.label}
            </button>
          ))}
          <button
            type="button"
            disabled={refreshDisabled}
            onClick={onRefresh}
            className="flex h-9 items-center gap-1.5 rounded-[10px] border border-gray-200 bg-white px-3 text-sm font-medium disabled:opacity-55"
          >
            <RefreshCw size={15} className={loading ? "animate-spin" : ""} />
            {loading ? "刷新中..." : "刷新"}
          </button>
        </div>
        <p className="text-xs text-[var(--aion-text-tertiary)]">
          {`Claude ${counts.claude} 个，Codex ${counts.codex} 个`}
        </p>
      </div>
    </header>
  );
}
