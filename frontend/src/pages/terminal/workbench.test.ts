import { beforeEach, describe, expect, it } from "vitest";
import {
  agentDisplayName,
  buildAgentCommand,
  buildResumeCommand,
  isSafeSessionId,
  shortResumeTitle,
} from "./workbench";
import { INITIAL_WORKBENCH, workbenchStore } from "./workbenchStore";

describe("command lines", () => {
  it.each([
    { key: "claude", auto: false, line: "claude" },
    { key: "claude", auto: true, line: "claude --permission-mode auto" },
    { key: "codex", auto: false, line: "codex" },
    { key: "codex", auto: true, line: "codex --sandbox workspace-write --ask-for-approval never" },
    { key: "opencode", auto: true, line: "claude --permission-mode auto" },
  ])("start $key (auto $auto)", ({ key, auto, line }) => {
    expect(buildAgentCommand(key, auto)).toBe(line);
  });

  it.each([
    { provider: "codex", id: "abc-1", auto: false, line: 'codex resume "abc-1"' },
    {
      provider: "codex",
      id: "abc-1",
      auto: true,
      line: 'codex --sandbox workspace-write --ask-for-approval never resume "abc-1"',
    },
    { provider: "claude", id: "s.1:x_y", auto: false, line: 'claude --resume "s.1:x_y"' },
    {
      provider: "claude",
      id: "s1",
      auto: true,
      line: 'claude --permission-mode auto --resume "s1"',
    },
    { provider: "other", id: 'a"b', auto: false, line: 'claude --resume "a\\"b"' },
  ])("resume $provider $id (auto $auto)", ({ provider, id, auto, line }) => {
    expect(buildResumeCommand(provider, id, auto)).toBe(line);
  });

  it.each([
    ["abc-1", true],
    ["0199a1b2-7c3d-7e4f.jsonl:part_2", true],
    ["a-", true],
    ["a--b", true],
    ["-", false],
    ["-abc", false],
    ["--", false],
    ["--dangerously-skip-permissions", false],
    ["--resume", false],
    ["", false],
    ["a b", false],
    ['a"b', false],
    ["a/b", false],
    ["a;rm -rf ~", false],
    ["$(id)", false],
    ["会话", false],
    ["abc\n", false],
  ])("isSafeSessionId(%j) is %s", (id, safe) => {
    expect(isSafeSessionId(id)).toBe(safe);
  });

  it.each([
    ["  修复登录页面  ", "修复登录页面"],
    ["", "Resume"],
    ["   ", "Resume"],
    ["abcdefghijklmnopqr", "abcdefghijklmnopqr"],
    ["abcdefghijklmnopqrst", "abcdefghijklmnopqr..."],
    ["一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六七八..."],
  ])("shortResumeTitle(%j) is %j", (title, short) => {
    expect(shortResumeTitle(title)).toBe(short);
  });

  it("names Codex for codex and Claude for everything else", () => {
    expect(["codex", "claude", "opencode", ""].map(agentDisplayName)).toEqual([
      "Codex",
      "Claude",
      "Claude",
      "Claude",
    ]);
  });
});

describe("WorkbenchStore", () => {
  beforeEach(() => workbenchStore.setState(INITIAL_WORKBENCH));

  function openTabs(count: number, active: number) {
    const store = workbenchStore.getState();
    for (let i = 1; i <= count; i++)
      store.addTab({ terminalId: 100 + i, label: `T${i}`, cwd: "/p" });
    workbenchStore.getState().setActiveTabId(active);
  }

  it("hands out growing tab ids and activates each new tab", () => {
    const store = workbenchStore.getState();
    const a = store.addTab({ terminalId: 7, label: "Claude 1", cwd: "/p" });
    store.removeTab(a.tabId);
    const b = store.addTab({ terminalId: 8, label: "Claude 1", cwd: "/p" });
    expect([a.tabId, b.tabId]).toEqual([1, 2]);
    expect(workbenchStore.getState()).toMatchObject({ activeTabId: 2, nextTabId: 3 });
    expect(workbenchStore.getState().tabs).toEqual([b]);
  });

  it.each([
    { name: "the active middle of three", count: 3, active: 2, remove: 2, next: 3, left: [1, 3] },
    { name: "the active last of three", count: 3, active: 3, remove: 3, next: 2, left: [1, 2] },
    { name: "an inactive tab", count: 3, active: 3, remove: 1, next: 3, left: [2, 3] },
    { name: "the active first of two", count: 2, active: 1, remove: 1, next: 2, left: [2] },
    { name: "the only tab", count: 1, active: 1, remove: 1, next: null, left: [] },
    { name: "an unknown id", count: 2, active: 1, remove: 9, next: 1, left: [1, 2] },
  ])("removing $name", ({ count, active, remove, next, left }) => {
    openTabs(count, active);
    workbenchStore.getState().removeTab(remove);
    const state = workbenchStore.getState();
    expect(state.tabs.map((t) => t.tabId)).toEqual(left);
    expect(state.activeTabId).toBe(next);
  });

  it("marks only the given tab as ended", () => {
    openTabs(2, 1);
    workbenchStore.getState().markTabExited(2);
    expect(workbenchStore.getState().tabs.map((t) => !!t.exited)).toEqual([false, true]);
  });
});
