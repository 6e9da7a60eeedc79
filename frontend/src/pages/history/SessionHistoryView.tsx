import {
  ChevronDown,
  ChevronRight,
  Clock,
  Folder,
  History,
  Pin,
  RefreshCw,
  Trash2,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import {
  deleteSessionHistory,
  hostErrorText,
  listPinnedSessionProjects,
  listSessionHistory,
  setSessionProjectPinned,
  type SessionSummary,
} from "../../lib/host";
import {
  HISTORY_PROVIDERS,
  formatSessionTime,
  groupSessionsByProject,
  isPinnedGroup,
  shortSessionId,
  type HistoryProvider,
  type SessionGroup,
} from "./sessions";

type PerProvider<T> = Record<HistoryProvider, T>;

const isHistoryProvider = (value: string): value is HistoryProvider =>
  value === "claude" || value === "codex";

const sessionMarker = (session: SessionSummary) =>
  `${session.provider}-${session.session_id}-${session.jsonl_path}`;

/** Conversation sessions of Claude Code and Codex, grouped by project folder. */
export function SessionHistoryView() {
  const navigate = useNavigate();
  const [provider, setProvider] = useState<HistoryProvider>("claude");
  const [sessions, setSessions] = useState<PerProvider<SessionSummary[]>>({
    claude: [],
    codex: [],
  });
  const [pinned, setPinned] = useState<PerProvider<string[]>>({ claude: [], codex: [] });
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [loading, setLoading] = useState<HistoryProvider | null>(null);
  const [pinning, setPinning] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Only the latest load clears the loading marker, so a switch during a load
  // keeps the page marked as loading until the newer load has ended.
  const loadCounter = useRef(0);

  const load = useCallback(async (target: HistoryProvider) => {
    const ticket = ++loadCounter.current;
    setLoading(target);
    setError(null);
    try {
      const [list, pins] = await Promise.all([
        listSessionHistory(target),
        listPinnedSessionProjects(target),
      ]);
      setSessions((all) => ({ ...all, [target]: Array.isArray(list) ? list : [] }));
      setPinned((all) => ({ ...all, [target]: Array.isArray(pins) ? pins : [] }));
    } catch (err) {
      setError(hostErrorText(err));
    } finally {
      if (ticket === loadCounter.current) setLoading(null);
    }
  }, []);

  useEffect(() => {
    void load(provider);
  }, [provider, load]);

  const groups = useMemo(
    () => groupSessionsByProject(sessions[provider], pinned[provider]),
    [sessions, pinned, provider],
  );
  const current = HISTORY_PROVIDERS.find((p) => p.key === provider)!;
  const busy = loading !== null || pinning !== null || deleting !== null;

  async function togglePin(group: SessionGroup) {
    if (busy) return;
    const next = !isPinnedGroup(group, pinned[provider]);
    const target = provider;
    setPinning(group.key);
    setError(null);
    try {
      const pins = await setSessionProjectPinned(target, group.projectPath, next);
      setPinned((all) => ({ ...all, [target]: pins }));
    } catch (err) {
      setError(hostErrorText(err));
    } finally {
      setPinning(null);
    }
  }

  async function deleteGroup(group: SessionGroup) {
    const question = `删除会话组“${group.projectPath}”？此操作会删除该目录下的 ${group.sessions.length} 个本地会话文件。`;
    if (!window.confirm(question)) return;
    const target = provider;
    setDeleting(`group-${target}-${group.key}`);
    setError(null);
    const removed = new Set<string>();
    try {
      for (const session of group.sessions) {
        try {
          await deleteSessionHistory(session.provider, session.session_id, session.jsonl_path);
        } catch (err) {
          setError(`删除会话组失败：${hostErrorText(err)}`);
          break;
        }
        removed.add(session.jsonl_path);
      }
      if (removed.size > 0) {
        setSessions((all) => ({
          ...all,
          [target]: all[target].filter((s) => !removed.has(s.jsonl_path)),
        }));
      }
    } finally {
      setDeleting(null);
    }
  }

  async function deleteSession(session: SessionSummary) {
    if (!window.confirm(`删除会话“${session.title}”？此操作会删除本地会话文件。`)) return;
    const owner = isHistoryProvider(session.provider) ? session.provider : provider;
    setDeleting(sessionMarker(session));
    setError(null);
    try {
      await deleteSessionHistory(session.provider, session.session_id, session.jsonl_path);
      setSessions((all) => ({
        ...all,
        [owner]: all[owner].filter(
          (s) => !(s.session_id === session.session_id && s.jsonl_path === session.jsonl_path),
        ),
      }));
    } catch (err) {
      setError(hostErrorText(err));
    } finally {
      setDeleting(null);
    }
  }

  function resume(session: SessionSummary) {
    navigate("/terminal", {
      state: {
        resumeSession: {
          provider: session.provider,
          sessionId: session.session_id,
          projectPath: session.project_path,
          title: session.title,
        },
      },
    });
  }

  const selectedLoading = loading === provider;

  return (
    <div className="space-y-4">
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
                onClick={() => setProvider(p.key)}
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
              disabled={busy}
              onClick={() => void load(provider)}
              className="flex h-9 items-center gap-1.5 rounded-[10px] border border-gray-200 bg-white px-3 text-sm font-medium disabled:opacity-55"
            >
              <RefreshCw size={15} className={selectedLoading ? "animate-spin" : ""} />
              {selectedLoading ? "刷新中..." : "刷新"}
            </button>
          </div>
          <p className="text-xs text-[var(--aion-text-tertiary)]">
            {`Claude ${sessions.claude.length} 个，Codex ${sessions.codex.length} 个`}
          </p>
        </div>
      </header>

      {error !== null && (
        <p
          role="alert"
          className="sticky top-0 z-10 rounded-[10px] bg-red-50 px-3 py-2 text-sm text-red-600"
        >
          {error}
        </p>
      )}

      {selectedLoading && sessions[provider].length === 0 ? (
        <Placeholder text={`正在扫描 ${current.hint}`} />
      ) : groups.length === 0 ? (
        <Placeholder text={`未发现 ${current.hint}`} />
      ) : (
        <div className="space-y-3">
          {groups.map((group) => {
            const isPinned = isPinnedGroup(group, pinned[provider]);
            const isOpen = Boolean(expanded[group.key]);
            const groupMarker = `group-${provider}-${group.key}`;
            return (
              <section
                key={group.key}
                data-group={group.key}
                className={`rounded-2xl border border-l-4 border-gray-200 bg-white p-3 ${
                  isPinned ? "border-l-amber-400" : "border-l-emerald-500"
                }`}
              >
                <div className="flex flex-wrap items-center gap-2">
                  <button
                    type="button"
                    aria-expanded={isOpen}
                    onClick={() => setExpanded((all) => ({ ...all, [group.key]: !isOpen }))}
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
                      {isOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
                      {isOpen ? "收起" : "展开"}
                    </span>
                  </button>
                  <button
                    type="button"
                    disabled={pinning === group.key || loading !== null || deleting !== null}
                    onClick={() => void togglePin(group)}
                    className="flex h-8 items-center gap-1 rounded-[10px] border border-gray-200 bg-white px-3 text-xs font-medium disabled:opacity-55"
                  >
                    <Pin size={13} />
                    {pinning === group.key ? "保存中" : isPinned ? "取消置顶" : "置顶"}
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => void deleteGroup(group)}
                    className="flex h-8 items-center gap-1 rounded-[10px] bg-red-50 px-3 text-xs font-medium text-red-600 disabled:opacity-55"
                  >
                    <Trash2 size={13} />
                    {deleting === groupMarker ? "删除中..." : "删除会话组"}
                  </button>
                </div>
                {isOpen && (
                  <ul className="mt-3 space-y-2">
                    {group.sessions.map((session) => (
                      <li
                        key={`${session.session_id}-${session.jsonl_path}`}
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
                          disabled={deleting !== null}
                          onClick={() => resume(session)}
                          className="h-8 rounded-[10px] bg-[var(--aion-primary)] px-3 text-xs font-medium text-white disabled:opacity-55"
                        >
                          恢复会话
                        </button>
                        <button
                          type="button"
                          disabled={deleting !== null}
                          onClick={() => void deleteSession(session)}
                          className="h-8 rounded-[10px] bg-red-50 px-3 text-xs font-medium text-red-600 disabled:opacity-55"
                        >
                          {deleting === sessionMarker(session) ? "删除中..." : "删除会话"}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
              </section>
            );
          })}
        </div>
      )}
    </div>
  );
}

function Placeholder({ text }: { text: string }) {
  return (
    <div className="rounded-2xl border border-dashed border-gray-300 px-4 py-10 text-center text-sm text-[var(--aion-text-secondary)]">
      {text}
    </div>
  );
}
