import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../../AppRoutes";
import type { TerminalPaneProps } from "../../components/TerminalPane";
import type { EnvironmentReport } from "../../lib/host";
import { envStore } from "../../stores/envStore";
import { installFakeBridge, type BridgeHandler, type FakeBridge } from "../../test/fakeBridge";
import { INITIAL_WORKBENCH, workbenchStore } from "./workbenchStore";

// The pane is tested on its own; here it only shows which terminal it was given.
const panes = vi.hoisted(() => ({ props: new Map<number, TerminalPaneProps>() }));
vi.mock("../../components/TerminalPane", () => ({
  TerminalPane: (props: TerminalPaneProps) => {
    if (props.terminalId !== null) panes.props.set(props.terminalId, props);
    return <div data-testid={`pane-${props.terminalId}`} />;
  },
}));

const INITIAL_ENV = envStore.getState();

function makeReport(installed: string[]): EnvironmentReport {
  const names = ["git", "git_bash", "node", "npm", "pnpm", "python", "pip", "uv"];
  return Object.fromEntries(
    [...names, "claude", "codex", "opencode"].map((name) => [
      name,
      { name, installed: installed.includes(name), version: null, path: null },
    ]),
  ) as unknown as EnvironmentReport;
}

function withAgents(installed: string[]) {
  envStore.setState({ env: makeReport(installed), checked: true });
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A host whose terminals get the ids 1, 2, 3 ... */
function host(extra: BridgeHandler = () => null): FakeBridge {
  let nextId = 1;
  return installFakeBridge((cmd, payload) => {
    if (cmd === "spawn_terminal") return nextId++;
    return extra(cmd, payload);
  });
}

function renderWorkbench(state?: unknown) {
  const router = createMemoryRouter([{ path: "*", element: <AppRoutes /> }], {
    initialEntries: [{ pathname: "/terminal", state }],
  });
  render(<RouterProvider router={router} />);
  return router;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const tabCaptions = () => screen.queryAllByRole("tab").map((t) => t.firstChild?.textContent);
const notice = () => screen.queryByRole("status")?.textContent ?? null;
const spawns = (bridge: FakeBridge) => bridge.callsOf("spawn_terminal").map((c) => c.payload);

beforeEach(() => {
  workbenchStore.setState(INITIAL_WORKBENCH);
  envStore.setState(INITIAL_ENV, true);
  panes.props.clear();
});
afterEach(() => vi.useRealTimers());

describe("starting an agent", () => {
  it.each(["", "   "])("refuses the project folder %j", async (folder) => {
    withAgents(["claude", "codex"]);
    const bridge = host();
    workbenchStore.getState().setProjectPath(folder);
    renderWorkbench();
    fireEvent.click(button("Claude"));
    expect(notice()).toBe("启动 Agent CLI 前请选择项目目录");
    expect(spawns(bridge)).toEqual([]);
  });

  it("starts Claude Code in auto mode and numbers tabs by the open tabs", async () => {
    withAgents(["claude", "codex"]);
    const bridge = host();
    renderWorkbench();
    fireEvent.change(screen.getByLabelText("项目目录"), { target: { value: "  D:\\work " } });
    fireEvent.click(button("全自动模式 关"));
    expect(button("全自动模式 开").getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(button("Claude"));
    await waitFor(() => expect(tabCaptions()).toEqual(["Claude 1"]));
    expect(spawns(bridge)).toEqual([
      {
        cwd: "D:\\work",
        command: "claude --permission-mode auto",
        agent: "claude",
        cols: 80,
        rows: 24,
      },
    ]);
    fireEvent.click(button("全自动模式 开"));
    fireEvent.click(button("Codex"));
    await waitFor(() => expect(tabCaptions()).toEqual(["Claude 1", "Codex 2"]));
    expect(spawns(bridge)[1]).toMatchObject({ command: "codex", agent: "codex" });
    expect(screen.getAllByRole("tab")[1]!.getAttribute("title")).toBe("Codex 2 - D:\\work");

    // Closing the first of two: the next start is numbered 2 again.
    fireEvent.click(button("Close Claude 1"));
    await waitFor(() => expect(tabCaptions()).toEqual(["Codex 2"]));
    fireEvent.click(button("Claude"));
    await waitFor(() => expect(tabCaptions()).toEqual(["Codex 2", "Claude 2"]));
  });

  it("disables the agent buttons until the report lists the agent as installed", () => {
    host();
    renderWorkbench();
    expect(button("Claude").disabled).toBe(true);
    expect(button("Codex").disabled).toBe(true);
    act(() => withAgents(["codex"]));
    expect(button("Claude").disabled).toBe(true);
    expect(button("Codex").disabled).toBe(false);
  });

  it("shows the running start and locks the bar, then the host's error", async () => {
    withAgents(["claude", "codex"]);
    const reply = deferred<never>();
    installFakeBridge((cmd) => (cmd === "spawn_terminal" ? reply.promise : null));
    workbenchStore.getState().setProjectPath("/p");
    renderWorkbench();
    fireEvent.click(button("Codex"));
    expect(button("启动中...")).toBeTruthy();
    expect(button("Claude").disabled).toBe(true);
    expect((screen.getByLabelText("项目目录") as HTMLInputElement).disabled).toBe(true);
    await act(async () => reply.reject(new Error("Failed to start shell: No such file")));
    await waitFor(() => expect(notice()).toBe("Failed to start shell: No such file"));
    expect(button("Codex").disabled).toBe(false);
    expect(tabCaptions()).toEqual([]);
  });

  it("lets each notice stand 4 seconds", async () => {
    withAgents(["claude"]);
    host();
    vi.useFakeTimers();
    renderWorkbench();
    fireEvent.click(button("Claude"));
    expect(notice()).toBe("启动 Agent CLI 前请选择项目目录");
    act(() => vi.advanceTimersByTime(3000));
    fireEvent.click(button("Claude"));
    act(() => vi.advanceTimersByTime(3000));
    expect(notice()).toBe("启动 Agent CLI 前请选择项目目录");
    act(() => vi.advanceTimersByTime(1000));
    expect(notice()).toBeNull();
  });
});

describe("tabs", () => {
  async function threeTabs() {
    withAgents(["claude", "codex"]);
    workbenchStore.getState().setProjectPath("/p");
    renderWorkbench();
    for (const n of [1, 2, 3]) {
      fireEvent.click(button("Claude"));
      await waitFor(() => expect(tabCaptions()).toHaveLength(n));
    }
  }

  it("shows the active pane only, and closing a tab kills its terminal first", async () => {
    const bridge = host((cmd) => {
      if (cmd === "kill_terminal") throw new Error("Failed to lock terminal state: poisoned");
      return null;
    });
    await threeTabs();
    expect([1, 2, 3].map((id) => panes.props.get(id)?.isActive)).toEqual([false, false, true]);
    fireEvent.click(screen.getAllByRole("tab")[1]!);
    expect([1, 2, 3].map((id) => panes.props.get(id)?.isActive)).toEqual([false, true, false]);

    fireEvent.click(button("关闭当前"));
    await waitFor(() => expect(tabCaptions()).toEqual(["Claude 1", "Claude 3"]));
    expect(bridge.callsOf("kill_terminal").map((c) => c.payload)).toEqual([{ id: 2 }]);
    expect(panes.props.get(3)?.isActive).toBe(true);
  });

  it("are buttons in one Tab stop, switched with the arrow keys, Home and End", async () => {
    host();
    await threeTabs();
    const tabs = () => screen.getAllByRole("tab");
    const active = () => workbenchStore.getState().activeTabId;
    expect(tabs().map((t) => [t.tagName, t.tabIndex])).toEqual([
      ["BUTTON", -1],
      ["BUTTON", -1],
      ["BUTTON", 0],
    ]);
    tabs()[2]!.focus();
    for (const [key, tabId] of [
      ["ArrowRight", 1],
      ["ArrowRight", 2],
      ["ArrowLeft", 1],
      ["ArrowLeft", 3],
      ["Home", 1],
      ["End", 3],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect([key, active()]).toEqual([key, tabId]);
      expect(document.activeElement).toBe(tabs()[tabId - 1]);
    }
    expect(screen.getByRole("tabpanel").getAttribute("aria-labelledby")).toBe(tabs()[2]!.id);
  });

  it("marks an ended terminal's tab and still kills it on close; the last close empties the page", async () => {
    const bridge = host();
    withAgents(["claude"]);
    workbenchStore.getState().setProjectPath("/p");
    renderWorkbench();
    expect(screen.getByRole("heading", { name: "工作台" })).toBeTruthy();
    expect(screen.getByText("选择项目目录，点击上方按钮启动 Agent CLI")).toBeTruthy();
    fireEvent.click(button("Claude"));
    await waitFor(() => expect(tabCaptions()).toEqual(["Claude 1"]));
    expect(panes.props.get(1)?.themeMode).toBe("dark");
    act(() => panes.props.get(1)!.onExit!());
    expect(tabCaptions()).toEqual(["Claude 1 (已结束)"]);

    fireEvent.click(button("浅色"));
    expect(panes.props.get(1)?.themeMode).toBe("light");
    expect(button("浅色").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("terminal-area").style.background).toBe("rgb(255, 255, 255)");

    fireEvent.click(button("Close Claude 1"));
    await waitFor(() => expect(screen.queryByRole("tab")).toBeNull());
    expect(bridge.callsOf("kill_terminal")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "关闭当前" })).toBeNull();
    expect(screen.getByRole("heading", { name: "工作台" })).toBeTruthy();
  });
});

describe("resuming a session", () => {
  const session = (
    over: Partial<Record<"provider" | "sessionId" | "projectPath" | "title", string>> = {},
  ) => ({
    resumeSession: {
      provider: "codex",
      sessionId: "abc-1",
      projectPath: " /home/u/proj ",
      title: "修复登录页面的错误提示和跳转逻辑",
      ...over,
    },
  });

  it("opens the session in its folder and clears the router state", async () => {
    withAgents(["codex"]);
    const bridge = host();
    const router = renderWorkbench(session());
    await waitFor(() => expect(tabCaptions()).toHaveLength(1));
    expect(spawns(bridge)).toEqual([
      { cwd: "/home/u/proj", command: 'codex resume "abc-1"', agent: "codex", cols: 80, rows: 24 },
    ]);
    expect(tabCaptions()).toEqual(["Codex 修复登录页面的错误提示和跳转逻辑"]);
    expect(workbenchStore.getState().projectPath).toBe("/home/u/proj");
    expect(router.state.location.state).toBeNull();
  });

  it.each([
    { name: "another provider", over: { provider: "opencode" }, text: "不支持的 Agent: opencode" },
    {
      name: "an id with a blank",
      over: { sessionId: "a b" },
      text: "会话 ID 包含不支持的字符，无法安全恢复",
    },
    {
      name: "an id with a quote",
      over: { sessionId: 'a"' },
      text: "会话 ID 包含不支持的字符，无法安全恢复",
    },
    {
      name: "an id with a slash",
      over: { sessionId: "a/b" },
      text: "会话 ID 包含不支持的字符，无法安全恢复",
    },
    {
      name: "an agent not installed",
      over: { provider: "claude" },
      text: "Claude 未安装，请先在“环境安装”中安装",
    },
    { name: "no project folder", over: { projectPath: "  " }, text: "会话缺少项目目录，无法恢复" },
  ])("refuses $name before any host call", async ({ over, text }) => {
    withAgents(["codex"]);
    const bridge = host();
    renderWorkbench(session(over));
    await waitFor(() => expect(notice()).toBe(text));
    expect(spawns(bridge)).toEqual([]);
  });

  // The agents would take such an id as a flag of their own.
  it.each([
    { provider: "claude", sessionId: "--dangerously-skip-permissions" },
    { provider: "codex", sessionId: "--dangerously-bypass-approvals-and-sandbox" },
    { provider: "codex", sessionId: "-c" },
  ])("refuses the $provider id $sessionId that begins with a dash", async (over) => {
    withAgents(["claude", "codex"]);
    const bridge = host();
    renderWorkbench(session(over));
    await waitFor(() => expect(notice()).toBe("会话 ID 包含不支持的字符，无法安全恢复"));
    expect(spawns(bridge)).toEqual([]);
    expect(tabCaptions()).toEqual([]);
  });

  it("waits for the environment check, resumes once, and not again on a later visit", async () => {
    const report = deferred<EnvironmentReport>();
    const bridge = host((cmd) => (cmd === "check_environment" ? report.promise : null));
    const router = renderWorkbench(session({ provider: "claude", sessionId: "s1", title: " " }));
    await waitFor(() => expect(bridge.callsOf("check_environment")).toHaveLength(1));
    expect(spawns(bridge)).toEqual([]);
    await act(async () => report.resolve(makeReport(["claude"])));
    await waitFor(() => expect(tabCaptions()).toEqual(["Claude Resume"]));
    expect(spawns(bridge)[0]!.command).toBe('claude --resume "s1"');

    await act(async () => router.navigate("/"));
    await act(async () => router.navigate(-1));
    await waitFor(() => expect(screen.queryAllByRole("tab")).toHaveLength(1));
    expect(spawns(bridge)).toHaveLength(1);
  });

  it("puts the auto-mode flags of Codex before resume", async () => {
    withAgents(["codex"]);
    workbenchStore.getState().setAutoMode(true);
    const bridge = host();
    renderWorkbench(session({ title: "short" }));
    await waitFor(() => expect(tabCaptions()).toEqual(["Codex short"]));
    expect(spawns(bridge)[0]!.command).toBe(
      'codex --sandbox workspace-write --ask-for-approval never resume "abc-1"',
    );
  });
});
