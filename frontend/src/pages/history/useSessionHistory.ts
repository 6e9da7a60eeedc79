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
  groupSessionsByProject,
  isPinnedGroup,
  type HistoryProvider,
  type SessionGroup,
} from "./sessions";

type PerProvider<T> = Record<HistoryProvider, T>;

const isHistoryProvider = (value: string): value is HistoryProvider =>
  value === "claude" || value === "codex";

const groupMarker = (provider: HistoryProvider, group: SessionGroup) =>
  `group-${provider}-${group.key}`;

const sessionMarker = (session: SessionSummary) =>
  `${session.provider}-${session.session_id}-${session.jsonl_path}`;

/**
 * State and operations of the history page: the selected provider's sessions
 * and pins (loaded when it is selected, and on refresh), pinning, deleting
 * sessions and groups, and resuming a session in the workbench.
 */
export function useSessionHistory() {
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
      setSessions((all) => ({ ...all, [target]: list }));
      setPinned((all) => ({ ...all, [target]: pins }));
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
    setDeleting(groupMarker(target, group));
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

  return {
    provider,
    selectProvider: setProvider,
    refresh: () => void load(provider),
    counts: { claude: sessions.claude.length, codex: sessions.codex.length },
    groups,
    /** The selected provider is loading and has nothing to show yet. */
    scanning: loading === provider && sessions[provider].length === 0,
    selectedLoading: loading === provider,
    busy,
    error,
    isPinned: (group: SessionGroup) => isPinnedGroup(group, pinned[provider]),
    isExpanded: (group: SessionGroup) => Boolean(expanded[group.key]),
    toggleExpanded: (group: SessionGroup) =>
      setExpanded((all) => ({ ...all, [group.key]: !all[group.key] })),
    isSavingPin: (group: SessionGroup) => pinning === group.key,
    /** A pin waits for nothing but a load or a deletion (and its own save). */
    pinBlocked: (group: SessionGroup) =>
      pinning === group.key || loading !== null || deleting !== null,
    isDeletingGroup: (group: SessionGroup) => deleting === groupMarker(provider, group),
    isDeletingSession: (session: SessionSummary) => deleting === sessionMarker(session),
    anyDeletion: deleting !== null,
    togglePin,
    deleteGroup,
    deleteSession,
    resume,
  };
}
