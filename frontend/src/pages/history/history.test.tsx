import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SessionSummary } from "../../lib/host";
import { installFakeBridge, type BridgeHandler } from "../../test/fakeBridge";
import { renderApp } from "../../test/renderApp";

function session(
  provider: string,
  id: string,
  projectPath: string,
  updatedAt: number | null,
  title = `标题 ${id}`,
): SessionSummary {
  return {
    provider,
    session_id: id,
    project_path: projectPath,
    project_name: projectPath.split("/").pop() ?? "",
    title,
    jsonl_path: `/home/u/.${provider}/${id}.jsonl`,
    created_at: null,
    updated_at: updatedAt,
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

interface HostData {
  sessions: Record<string, SessionSummary[]>;
  pins: Record<string, string[]>;
}

/** A host that serves `data` and answers pins and deletions like the real one. */
function fakeHost(data: HostData, override: BridgeHandler = () => undefined) {
  return installFakeBridge(async (cmd, payload) => {
    const special = await override(cmd, payload);
    if (special !== undefined) return special;
    const provider = payload.provider as string;
    switch (cmd) {
      case "list_session_history":
        return data.sessions[provider] ?? [];
      case "list_pinned_session_projects":
        return data.pins[provider] ?? [];
      case "set_session_project_pinned": {
        const path = payload.projectPath as string;
        const rest = (data.pins[provider] ?? []).filter((p) => p !== path);
        data.pins[provider] = payload.pinned ? [path, ...rest] : rest;
        return data.pins[provider];
      }
      case "delete_session_history":
        return null;
      default:
        throw new Error(`unexpected ${cmd}`);
    }
  });
}

const groupCards = () => [...document.querySelectorAll<HTMLElement>("[data-group]")];
const groupTitles = () =>
  groupCards().map((card) => within(card).getAllByRole("button")[0]!.textContent);
const groupOf = (key: string) => document.querySelector<HTMLElement>(`[data-group="${key}"]`)!;
const sessionRows = () =>
  [...document.querySelectorAll<HTMLElement>("[data-session]")].map((r) => r.dataset.session);
const expand = (key: string) =>
  fireEvent.click(within(groupOf(key)).getByRole("button", { expanded: false }));

const CLAUDE = [
  session("claude", "c-old", "/work/alpha", 1000),
  session("claude", "c-new", "/work/beta", 3000),
  session("claude", "c-mid", "/work/alpha", 2000),
];
const CODEX = [session("codex", "x-1", "/work/gamma", 500)];

describe("SessionHistoryView", () => {
  it("loads Claude first, then each provider on every switch, and counts what is loaded", async () => {
    const bridge = fakeHost({ sessions: { claude: CLAUDE, codex: CODEX }, pins: {} });
    renderApp("/session-history");
    expect(await screen.findByText("/work/beta")).toBeTruthy();
    expect(screen.getByText("Claude 3 个，Codex 0 个")).toBeTruthy();
    expect(groupCards().map((g) => g.dataset.group)).toEqual(["/work/beta", "/work/alpha"]);
    expect(within(groupOf("/work/alpha")).getByText("2 个会话")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Claude" }).getAttribute("aria-pressed")).toBe(
      "true",
    );

    fireEvent.click(screen.getByRole("button", { name: "Codex" }));
    expect(await screen.findByText("/work/gamma")).toBeTruthy();
    expect(screen.getByText("Claude 3 个，Codex 1 个")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Claude" }));
    await screen.findByText("/work/beta");
    await waitFor(() => expect(bridge.callsOf("list_session_history")).toHaveLength(3));
    expect(bridge.callsOf("list_session_history").map((c) => c.payload.provider)).toEqual([
      "claude",
      "codex",
      "claude",
    ]);
    expect(bridge.callsOf("list_pinned_session_projects")).toHaveLength(3);
  });

  it("expands a group to show its sessions newest first with badge, short id and title", async () => {
    const long = session("claude", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/p", null, "长 id");
    fakeHost({ sessions: { claude: [...CLAUDE, long] }, pins: {} });
    renderApp("/session-history");
    await screen.findByText("/work/alpha");
    expect(within(groupOf("/work/alpha")).getByText("展开")).toBeTruthy();
    expand("/work/alpha");
    expect(within(groupOf("/work/alpha")).getByText("收起")).toBeTruthy();
    expect(sessionRows()).toEqual(["c-mid", "c-old"]);
    expand("/p");
    const row = document.querySelector<HTMLElement>(`[data-session="${long.session_id}"]`)!;
    expect(within(row).getByText("Claude")).toBeTruthy();
    expect(within(row).getByText("0199a1b2...4a5b")).toBeTruthy();
    expect(within(row).getByText("未知时间")).toBeTruthy();
    expect(within(groupOf("/p")).getAllByText("未知时间")).toHaveLength(2);
  });

  it("shows the scanning placeholder only while the list is empty, then the empty one", async () => {
    const pending = deferred<SessionSummary[]>();
    fakeHost({ sessions: {}, pins: {} }, (cmd, payload) =>
      cmd === "list_session_history" && payload.provider === "codex" ? pending.promise : undefined,
    );
    renderApp("/session-history");
    expect(await screen.findByText("未发现 Claude Code 会话")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Codex" }));
    expect(await screen.findByText("正在扫描 Codex 会话")).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新中..." })).toHaveProperty("disabled", true);
    await act(async () => pending.resolve([]));
    expect(await screen.findByText("未发现 Codex 会话")).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", false);
  });

  it("lets a switch during a load start a second one; each load fills only its provider", async () => {
    const claude = deferred<SessionSummary[]>();
    const codex = deferred<SessionSummary[]>();
    fakeHost({ sessions: {}, pins: {} }, (cmd, payload) => {
      if (cmd !== "list_session_history") return undefined;
      return payload.provider === "claude" ? claude.promise : codex.promise;
    });
    renderApp("/session-history");
    expect(await screen.findByText("正在扫描 Claude Code 会话")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Codex" }));
    expect(await screen.findByText("正在扫描 Codex 会话")).toBeTruthy();
    await act(async () => claude.resolve(CLAUDE));
    expect(await screen.findByText("Claude 3 个，Codex 0 个")).toBeTruthy();
    // The Codex load still runs: its placeholder stays and refresh stays blocked.
    expect(screen.getByText("正在扫描 Codex 会话")).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新中..." })).toHaveProperty("disabled", true);
    await act(async () => codex.resolve(CODEX));
    expect(await screen.findByText("/work/gamma")).toBeTruthy();
    expect(screen.getByText("Claude 3 个，Codex 1 个")).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", false);
  });

  it("counts replies that are no lists as empty", async () => {
    fakeHost({ sessions: {}, pins: {} }, (cmd) => {
      if (cmd === "list_session_history") return { sessions: CLAUDE };
      if (cmd === "list_pinned_session_projects") return "/work/alpha";
      return undefined;
    });
    renderApp("/session-history");
    expect(await screen.findByText("未发现 Claude Code 会话")).toBeTruthy();
    expect(screen.getByText("Claude 0 个，Codex 0 个")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps both lists when either call of a load fails and shows the host's text", async () => {
    let fail = false;
    fakeHost({ sessions: { claude: CLAUDE }, pins: { claude: ["/work/alpha"] } }, (cmd) =>
      fail && cmd === "list_pinned_session_projects"
        ? Promise.reject(new Error("读取会话历史配置失败 /x: boom"))
        : undefined,
    );
    renderApp("/session-history");
    await screen.findByText("/work/alpha");
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect((await screen.findByRole("alert")).textContent).toBe("读取会话历史配置失败 /x: boom");
    expect(groupTitles()[0]).toContain("/work/alpha");
    expect(within(groupOf("/work/alpha")).getByText("取消置顶")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("pins a group to the top and follows the host's pin order", async () => {
    const data = { sessions: { claude: CLAUDE }, pins: {} as Record<string, string[]> };
    const bridge = fakeHost(data);
    renderApp("/session-history");
    await screen.findByText("/work/alpha");
    expect(groupCards().map((g) => g.dataset.group)).toEqual(["/work/beta", "/work/alpha"]);
    fireEvent.click(within(groupOf("/work/alpha")).getByRole("button", { name: "置顶" }));
    await waitFor(() =>
      expect(groupCards().map((g) => g.dataset.group)).toEqual(["/work/alpha", "/work/beta"]),
    );
    expect(bridge.callsOf("set_session_project_pinned")[0]!.payload).toEqual({
      provider: "claude",
      projectPath: "/work/alpha",
      pinned: true,
    });
    expect(groupOf("/work/alpha").className).toContain("amber");
    fireEvent.click(within(groupOf("/work/beta")).getByRole("button", { name: "置顶" }));
    await waitFor(() =>
      expect(groupCards().map((g) => g.dataset.group)).toEqual(["/work/beta", "/work/alpha"]),
    );
    fireEvent.click(within(groupOf("/work/beta")).getByRole("button", { name: "取消置顶" }));
    await waitFor(() =>
      expect(groupCards().map((g) => g.dataset.group)).toEqual(["/work/alpha", "/work/beta"]),
    );
    expect(bridge.callsOf("set_session_project_pinned").at(-1)!.payload.pinned).toBe(false);
  });

  it("shows 保存中 while a pin is saved, blocks other actions, and shows a refusal", async () => {
    const pending = deferred<string[]>();
    const bridge = fakeHost({ sessions: { claude: CLAUDE }, pins: {} }, (cmd) =>
      cmd === "set_session_project_pinned" ? pending.promise : undefined,
    );
    renderApp("/session-history");
    await screen.findByText("/work/alpha");
    fireEvent.click(within(groupOf("/work/alpha")).getByRole("button", { name: "置顶" }));
    const saving = await within(groupOf("/work/alpha")).findByRole("button", { name: "保存中" });
    expect(saving).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", true);
    for (const card of groupCards()) {
      expect(within(card).getByRole("button", { name: "删除会话组" })).toHaveProperty(
        "disabled",
        true,
      );
    }
    // Another group's pin is ignored while one is saved.
    fireEvent.click(within(groupOf("/work/beta")).getByRole("button", { name: "置顶" }));
    expect(bridge.callsOf("set_session_project_pinned")).toHaveLength(1);
    await act(async () => pending.reject(new Error("项目路径不能为空")));
    expect((await screen.findByRole("alert")).textContent).toBe("项目路径不能为空");
    expect(within(groupOf("/work/alpha")).getByRole("button", { name: "置顶" })).toHaveProperty(
      "disabled",
      false,
    );
  });

  it("asks before deleting a group and deletes nothing when declined", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const bridge = fakeHost({ sessions: { claude: CLAUDE }, pins: {} });
    renderApp("/session-history");
    await screen.findByText("/work/alpha");
    fireEvent.click(within(groupOf("/work/alpha")).getByRole("button", { name: "删除会话组" }));
    expect(confirm).toHaveBeenCalledWith(
      "删除会话组“/work/alpha”？此操作会删除该目录下的 2 个本地会话文件。",
    );
    expect(bridge.callsOf("delete_session_history")).toHaveLength(0);
    expect(groupCards()).toHaveLength(2);
  });

  it("stops a group deletion at the first failure and drops only the deleted sessions", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const three = [
      session("claude", "g1", "/g", 300),
      session("claude", "g2", "/g", 200),
      session("claude", "g3", "/g", 100),
    ];
    const bridge = fakeHost({ sessions: { claude: three }, pins: { claude: ["/g"] } }, (cmd, p) =>
      cmd === "delete_session_history" && p.sessionId === "g2"
        ? Promise.reject(new Error("会话文件不存在 /x: gone"))
        : undefined,
    );
    renderApp("/session-history");
    await screen.findByText("/g");
    fireEvent.click(within(groupOf("/g")).getByRole("button", { name: "删除会话组" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "删除会话组失败：会话文件不存在 /x: gone",
    );
    expect(bridge.callsOf("delete_session_history").map((c) => c.payload)).toEqual([
      { provider: "claude", sessionId: "g1", jsonlPath: "/home/u/.claude/g1.jsonl" },
      { provider: "claude", sessionId: "g2", jsonlPath: "/home/u/.claude/g2.jsonl" },
    ]);
    expect(within(groupOf("/g")).getByText("2 个会话")).toBeTruthy();
    expand("/g");
    expect(sessionRows()).toEqual(["g2", "g3"]);
    expect(screen.getByText("Claude 2 个，Codex 0 个")).toBeTruthy();
    expect(bridge.callsOf("set_session_project_pinned")).toHaveLength(0);
  });

  it("deletes one session after asking, shows 删除中... meanwhile and drops the emptied group", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    const pending = deferred<null>();
    const bridge = fakeHost(
      { sessions: { claude: CLAUDE }, pins: { claude: ["/work/beta"] } },
      (cmd) => (cmd === "delete_session_history" ? pending.promise : undefined),
    );
    renderApp("/session-history");
    await screen.findByText("/work/beta");
    expand("/work/beta");
    expand("/work/alpha");
    const row = document.querySelector<HTMLElement>('[data-session="c-new"]')!;
    fireEvent.click(within(row).getByRole("button", { name: "删除会话" }));
    expect(confirm).toHaveBeenCalledWith("删除会话“标题 c-new”？此操作会删除本地会话文件。");
    expect(await within(row).findByRole("button", { name: "删除中..." })).toBeTruthy();
    for (const name of ["恢复会话", "删除会话"]) {
      for (const button of screen.getAllByRole("button", { name })) {
        expect(button).toHaveProperty("disabled", true);
      }
    }
    await act(async () => pending.resolve(null));
    await waitFor(() => expect(groupOf("/work/beta")).toBeNull());
    expect(bridge.callsOf("delete_session_history")[0]!.payload).toEqual({
      provider: "claude",
      sessionId: "c-new",
      jsonlPath: "/home/u/.claude/c-new.jsonl",
    });
    expect(sessionRows()).toEqual(["c-mid", "c-old"]);
    expect(bridge.callsOf("set_session_project_pinned")).toHaveLength(0);
  });

  it("keeps a session whose deletion the host refuses and shows the host's text", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    fakeHost({ sessions: { claude: CLAUDE }, pins: {} }, (cmd) =>
      cmd === "delete_session_history"
        ? Promise.reject(new Error("会话文件与要删除的会话不匹配"))
        : undefined,
    );
    renderApp("/session-history");
    await screen.findByText("/work/beta");
    expand("/work/beta");
    fireEvent.click(screen.getByRole("button", { name: "删除会话" }));
    expect((await screen.findByRole("alert")).textContent).toBe("会话文件与要删除的会话不匹配");
    expect(sessionRows()).toEqual(["c-new"]);
  });

  it("hands the session to the workbench unchanged, even an id the workbench will refuse", async () => {
    const odd = session("codex", "bad id; rm -rf", " /odd path ", 10, "  标题  ");
    fakeHost({ sessions: { codex: [odd] }, pins: {} });
    const { router } = renderApp("/session-history");
    fireEvent.click(screen.getByRole("button", { name: "Codex" }));
    await screen.findByText("/odd path", { exact: false });
    expand("/odd path");
    expect(screen.getByText("Codex", { selector: "li span" })).toBeTruthy();
    // The workbench consumes the state once it has read it; record what arrived.
    const arrivals: unknown[] = [];
    const stop = router.subscribe((state) => {
      if (state.location.pathname === "/terminal" && arrivals.length === 0) {
        arrivals.push(state.location.state);
      }
    });
    fireEvent.click(screen.getByRole("button", { name: "恢复会话" }));
    await waitFor(() => expect(arrivals).toHaveLength(1));
    stop();
    expect(arrivals[0]).toEqual({
      resumeSession: {
        provider: "codex",
        sessionId: "bad id; rm -rf",
        projectPath: " /odd path ",
        title: "  标题  ",
      },
    });
  });

  it("shows 未知项目目录 for each session without a folder, one group per file", async () => {
    fakeHost({
      sessions: { claude: [session("claude", "n1", "", 2), session("claude", "n2", "", 1)] },
      pins: {},
    });
    renderApp("/session-history");
    expect(await screen.findAllByText("未知项目目录")).toHaveLength(2);
    expect(groupCards().map((g) => g.dataset.group)).toEqual([
      "/home/u/.claude/n1.jsonl",
      "/home/u/.claude/n2.jsonl",
    ]);
  });
});
