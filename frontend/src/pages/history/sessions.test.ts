import { describe, expect, it } from "vitest";
import type { SessionSummary } from "../../lib/host";
import { formatSessionTime, groupSessionsByProject, shortSessionId } from "./sessions";

function session(
  id: string,
  projectPath: string,
  updatedAt: number | null,
  jsonlPath = `/h/${id}.jsonl`,
): SessionSummary {
  return {
    provider: "claude",
    session_id: id,
    project_path: projectPath,
    project_name: "",
    title: `title ${id}`,
    jsonl_path: jsonlPath,
    created_at: null,
    updated_at: updatedAt,
  };
}

const summary = (sessions: SessionSummary[], pinned: string[] = []) =>
  groupSessionsByProject(sessions, pinned).map((g) => ({
    key: g.key,
    projectPath: g.projectPath,
    latest: g.latestUpdatedAt,
    ids: g.sessions.map((s) => s.session_id),
  }));

describe("groupSessionsByProject", () => {
  it("groups by the trimmed folder and keeps the first session's folder as received", () => {
    expect(summary([session("a", " /p/one ", 10), session("b", "/p/one", 30)])).toEqual([
      { key: "/p/one", projectPath: " /p/one ", latest: 30, ids: ["b", "a"] },
    ]);
  });

  it("gives every session without a folder its own group keyed by its file", () => {
    expect(summary([session("a", "", 5), session("b", "  ", 6)])).toEqual([
      { key: "/h/b.jsonl", projectPath: "  ", latest: 6, ids: ["b"] },
      { key: "/h/a.jsonl", projectPath: "", latest: 5, ids: ["a"] },
    ]);
  });

  it("puts pinned groups first in pin order, then the rest newest first", () => {
    const sessions = [
      session("x", "/x", 500),
      session("a", "/a", 100),
      session("y", "/y", 900),
      session("b", "/b", 50),
      session("n", "/n", null),
      session("z", "/z", 0),
    ];
    // B pinned last, so the host lists it first.
    expect(summary(sessions, ["/b", "/a"]).map((g) => g.key)).toEqual([
      "/b",
      "/a",
      "/y",
      "/x",
      "/n",
      "/z",
    ]);
  });

  it("counts a missing time as 0 inside a group and keeps the received order of ties", () => {
    const groups = summary([
      session("t1", "/p", null),
      session("t2", "/p", 7),
      session("t3", "/p", null),
      session("t4", "/p", 7),
    ]);
    expect(groups).toEqual([
      { key: "/p", projectPath: "/p", latest: 7, ids: ["t2", "t4", "t1", "t3"] },
    ]);
  });

  it("leaves a group without any time with none", () => {
    expect(summary([session("a", "/p", null), session("b", "/p", null)])[0]!.latest).toBeNull();
  });

  it("matches pins character for character against the received folder", () => {
    const sessions = [session("a", "/p ", 1), session("b", "/q", 2)];
    expect(summary(sessions, ["/p"]).map((g) => g.key)).toEqual(["/q", "/p"]);
    expect(summary(sessions, ["/p "]).map((g) => g.key)).toEqual(["/p", "/q"]);
  });
});

describe("formatSessionTime", () => {
  it.each([
    [null, "未知时间"],
    [undefined, "未知时间"],
    [0, "未知时间"],
    [Number.NaN, "未知时间"],
    [new Date(2026, 2, 7, 9, 5).getTime(), "03/07 09:05"],
    [new Date(2026, 11, 31, 0, 0).getTime(), "12/31 00:00"],
    [new Date(2026, 0, 2, 23, 59).getTime(), "01/02 23:59"],
  ])("%s gives %s", (ms, text) => {
    expect(formatSessionTime(ms)).toBe(text);
  });
});

describe("shortSessionId", () => {
  it.each([
    ["", ""],
    ["abc", "abc"],
    ["123456789012", "123456789012"],
    ["1234567890123", "12345678...0123"],
    ["0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0199a1b2...4a5b"],
    ["会话会话会话会话会话会话会话", "会话会话会话会话...会话会话"],
  ])("%j gives %j", (id, text) => {
    expect(shortSessionId(id)).toBe(text);
  });
});
