import { ChevronDown, ChevronRight, Clock, Folder, Pin, Trash2 } from "lucide-react";
import type { SessionSummary } from "../../lib/host";
import { formatSessionTime, shortSessionId, type SessionGroup } from "./sessions";

function SessionRow({
  session,
  deleting,
  disabled,
  onResume,
  onDelete,
}: {
  session: SessionSummary;
  deleting: boolean;
  disabled: boolean;
  onResume: () => void;
  onDelete: () => void;
}) {
  return (
    <li
      data-session={session.session_id}
      className="flex flex-wrap items-center gap-2 rounded-xl bg-[var(--aion-bg-2)] px-3 py-2"
    >
      <span className="rounded-full bg-[var(--aion-bg-3)] px-2 py-0.5 text-xs font-medium">
        {session.provider === "claude" ? "Claude" : "Codex"}
      </span>
      <code className="text-xs text-[var(--aion-text-secondary)]">
        {shortSessionId(session.session_id)}
      </code>
      <span className="text-xs text-[var(--aion-text-tertiary)]">
        {formatSessionTime(session.updated_at)}
      </span>
      <span className="min-w-0 flex-1 truncate text-sm">{session.title}</span>
      <button
        type="button"
        disabled={disabled}
        onClick={onResume}
        className="h-8 rounded-[10px] bg-[var(--aion-primary)] px-3 text-xs font-medium text-white disabled:opacity-55"
      >
        恢复会话
      </button>
      <button
        type="button"
        disabled={disabled}
        onClick={onDelete}
        className="h-8 rounded-[10px] bg-red-50 px-3 text-xs font-medium text-red-600 disabled:opacity-55"
      >
        {deleting ? "删除中..." : "删除会话"}
      </button>
    </li>
  );
}

/**
 * One project group: its header toggles the session list; beside it the pin
 * and group-deletion buttons. The left edge is amber when pinned.
 */
export function SessionGroupCard({
  group,
  pinned,
  open,
  onToggle,
  savingPin,
  pinDisabled,
  onPin,
  deletingGroup,
  deleteGroupDisabled,
  onDeleteGroup,
  isDeletingSession,
  sessionsDisabled,
  onResume,
  onDeleteSession,
}: {
  group: SessionGroup;
  pinned: boolean;
  open: boolean;
  onToggle: () => void;
  savingPin: boolean;
  pinDisabled: boolean;
  onPin: () => void;
  deletingGroup: boolean;
  deleteGroupDisabled: boolean;
  onDeleteGroup: () => void;
  isDeletingSession: (session: SessionSummary) => boolean;
  sessionsDisabled: boolean;
  onResume: (session: SessionSummary) => void;
  onDeleteSession: (session: SessionSummary) => void;
}) {
  return (
    <section
      data-group={group.key}
      className={`rounded-2xl border border-l-4 border-gray-200 bg-white p-3 ${
        pinned ? "border-l-amber-400" : "border-l-emerald-500"
      }`}
    >
      <div className="flex flex-wrap items-center gap-2">
        <button
          type="button"
          aria-expanded={open}
          onClick={onToggle}
          className="flex min-w-0 flex-1 items-center gap-2 text-left"
        >
          <Folder size={16} className="shrink-0 text-[var(--aion-primary)]" />
          <span className="min-w-0 truncate font-medium">
            {group.projectPath || "未知项目目录"}
          </span>
          <span className="shrink-0 text-xs text-[var(--aion-text-secondary)]">
            {`${group.sessions.length} 个会话`}
          </span>
          <span className="flex shrink-0 items-center gap-1 text-xs text-[var(--aion-text-tertiary)]">
            <Clock size={12} />
            {formatSessionTime(group.latestUpdatedAt)}
          </span>
          <span className="ml-auto flex shrink-0 items-center gap-0.5 text-xs text-[var(--aion-text-secondary)]">
            {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
            {open ? "收起" : "展开"}
          </span>
        </button>
        <button
          type="button"
          disabled={pinDisabled}
          onClick={onPin}
          className="flex h-8 items-center gap-1 rounded-[10px] border border-gray-200 bg-white px-3 text-xs font-medium disabled:opacity-55"
        >
          <Pin size={13} />
          {savingPin ? "保存中" : pinned ? "取消置顶" : "置顶"}
        </button>
        <button
          type="button"
          disabled={deleteGroupDisabled}
          onClick={onDeleteGroup}
          className="flex h-8 items-center gap-1 rounded-[10px] bg-red-50 px-3 text-xs font-medium text-red-600 disabled:opacity-55"
        >
          <Trash2 size={13} />
          {deletingGroup ? "删除中..." : "删除会话组"}
        </button>
      </div>
      {open && (
        <ul className="mt-3 space-y-2">
          {group.sessions.map((session) => (
            <SessionRow
              key={`${session.session_id}-${session.jsonl_path}`}
              session={session}
              deleting={isDeletingSession(session)}
              disabled={sessionsDisabled}
              onResume={() => onResume(session)}
              onDelete={() => onDeleteSession(session)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
