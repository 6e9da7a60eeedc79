import { HistoryHeader } from "./HistoryHeader";
import { SessionGroupCard } from "./SessionGroupCard";
import { HISTORY_PROVIDERS } from "./sessions";
import { useSessionHistory } from "./useSessionHistory";

function Placeholder({ text }: { text: string }) {
  return (
    <div className="rounded-2xl border border-dashed border-gray-300 px-4 py-10 text-center text-sm text-[var(--aion-text-secondary)]">
      {text}
    </div>
  );
}

/** Conversation sessions of Claude Code and Codex, grouped by project folder. */
export function SessionHistoryView() {
  const history = useSessionHistory();
  const hint = HISTORY_PROVIDERS.find((p) => p.key === history.provider)!.hint;

  return (
    <div className="space-y-4">
      <HistoryHeader
        provider={history.provider}
        onSelect={history.selectProvider}
        loading={history.selectedLoading}
        refreshDisabled={history.busy}
        onRefresh={history.refresh}
        counts={history.counts}
      />

      {history.error !== null && (
        <p
          role="alert"
          className="sticky top-0 z-10 rounded-[10px] bg-red-50 px-3 py-2 text-sm text-red-600"
        >
          {history.error}
        </p>
      )}

      {history.scanning ? (
        <Placeholder text={`正在扫描 ${hint}`} />
      ) : history.groups.length === 0 ? (
        <Placeholder text={`未发现 ${hint}`} />
      ) : (
        <div className="space-y-3">
          {history.groups.map((group) => (
            <SessionGroupCard
              key={group.key}
              group={group}
              pinned={history.isPinned(group)}
              open={history.isExpanded(group)}
              onToggle={() => history.toggleExpanded(group)}
              savingPin={history.isSavingPin(group)}
              pinDisabled={history.pinBlocked(group)}
              onPin={() => void history.togglePin(group)}
              deletingGroup={history.isDeletingGroup(group)}
              deleteGroupDisabled={history.busy}
              onDeleteGroup={() => void history.deleteGroup(group)}
              isDeletingSession={history.isDeletingSession}
              sessionsDisabled={history.anyDeletion}
              onResume={history.resume}
              onDeleteSession={(session) => void history.deleteSession(session)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
