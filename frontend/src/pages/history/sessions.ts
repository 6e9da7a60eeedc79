import type { SessionSummary } from "../../lib/host";

export type HistoryProvider = "claude" | "codex";

/** The agents whose sessions the history page shows, in button order. */
export const HISTORY_PROVIDERS: readonly { key: HistoryProvider; label: string; hint: string }[] = [
  { key: "claude", label: "Claude", hint: "Claude Code 会话" },
  { key: "codex", label: "Codex", hint: "Codex 会话" },
];

export interface SessionGroup {
  /** Trimmed project folder, or the session file when the folder is empty. */
  key: string;
  /** The folder of the group's first session, as received. */
  projectPath: string;
  /** Newest time of the group; null when no session has one. */
  latestUpdatedAt: number | null;
  /** Newest first. */
  sessions: SessionSummary[];
}

const timeOf = (value: number | null | undefined) => value ?? 0;

export function sessionGroupKey(session: SessionSummary): string {
  const folder = (session.project_path ?? "").trim();
  return folder || session.jsonl_path;
}

function laterTime(a: number | null, b: number | null): number | null {
  if (a == null && b == null) return null;
  return Math.max(timeOf(a), timeOf(b));
}

/**
 * Groups one provider's sessions by project folder. Pinned groups come first in
 * the order of `pinned`; the others follow, newest first. Array sorting is
 * stable, so equal entries keep the order in which they first appeared.
 */
export function groupSessionsByProject(
  sessions: readonly SessionSummary[],
  pinned: readonly string[],
): SessionGroup[] {
  const byKey = new Map<string, SessionGroup>();
  for (const session of sessions) {
    const key = sessionGroupKey(session);
    const group = byKey.get(key);
    if (group) {
      group.sessions.push(session);
      group.latestUpdatedAt = laterTime(group.latestUpdatedAt, session.updated_at);
    } else {
      byKey.set(key, {
        key,
        projectPath: session.project_path,
        latestUpdatedAt: session.updated_at ?? null,
        sessions: [session],
      });
    }
  }
  const groups = [...byKey.values()];
  for (const group of groups) {
    group.sessions.sort((a, b) => timeOf(b.updated_at) - timeOf(a.updated_at));
  }
  const rank = (group: SessionGroup) => pinned.indexOf(group.projectPath);
  return groups.sort((a, b) => {
    const ra = rank(a);
    const rb = rank(b);
    if (ra >= 0 && rb >= 0) return ra - rb;
    if (ra >= 0) return -1;
    if (rb >= 0) return 1;
    return timeOf(b.latestUpdatedAt) - timeOf(a.latestUpdatedAt);
  });
}

export function isPinnedGroup(group: SessionGroup, pinned: readonly string[]): boolean {
  return pinned.includes(group.projectPath);
}

const TIME_FORMAT = new Intl.DateTimeFormat("zh-CN", {
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

/** Month/day hour:minute in local time, e.g. 03/07 09:05; "未知时间" without a time. */
export function formatSessionTime(ms: number | null | undefined): string {
  if (ms == null || ms === 0 || !Number.isFinite(ms)) return "未知时间";
  return TIME_FORMAT.format(new Date(ms));
}

/** Ids longer than 12 units show their first 8, "..." and their last 4. */
export function shortSessionId(id: string): string {
  if (id.length <= 12) return id;
  return `${id.slice(0, 8)}...${id.slice(-4)}`;
}
