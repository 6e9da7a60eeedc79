import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EnvironmentReport } from "../../lib/host";
import { envStore } from "../../stores/envStore";
import { installFakeBridge, type BridgeHandler } from "../../test/fakeBridge";
import { renderApp } from "../../test/renderApp";

const INITIAL_ENV = envStore.getState();

function makeReport(installed: string[]): EnvironmentReport {
  const all = ["git", "git_bash", "node", "npm", "pnpm", "python", "pip", "uv"];
  return Object.fromEntries(
    [...all, "claude", "codex", "opencode"].map((name) => [
      name,
      { name, installed: installed.includes(name), version: null, path: null },
    ]),
  ) as unknown as EnvironmentReport;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** A host whose environment report lists `installed`; other commands go to `handler`. */
function host(installed: () => string[], handler: BridgeHandler = () => null) {
  return installFakeBridge((cmd, payload) =>
    cmd === "check_environment" ? makeReport(installed()) : handler(cmd, payload),
  );
}

const card = (key: string) => document.querySelector<HTMLElement>(`[data-launch="${key}"]`)!;
const startButton = (key: string) =>
  within(card(key)).getByRole("button", { name: /^启动/ }) as HTMLButtonElement;
const projectField = () => screen.getByPlaceholderText("留空则为用户主目录");

beforeEach(() => {
  envStore.setState(INITIAL_ENV, true);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("LaunchpadView", () => {
  it("checks the environment on opening and enables only installed agents", async () => {
    const bridge = host(() => ["claude"]);
    renderApp("/launchpad");
    expect(screen.getByText("Launchpad")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "启动台" })).toBeTruthy();
    await waitFor(() => expect(startButton("claude").disabled).toBe(false));
    expect(within(card("claude")).getByText("已安装")).toBeTruthy();
    expect(within(card("codex")).getByText("未安装")).toBeTruthy();
    expect(startButton("codex").disabled).toBe(true);
    expect(startButton("opencode").disabled).toBe(true);
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
  });

  it("shows every agent as not installed and disabled while there is no report", async () => {
    const pending = deferred<EnvironmentReport>();
    installFakeBridge((cmd) => (cmd === "check_environment" ? pending.promise : null));
    renderApp("/launchpad");
    const refresh = await screen.findByRole("button", { name: "检测中..." });
    expect(refresh).toHaveProperty("disabled", true);
    for (const key of ["claude", "codex", "opencode"]) {
      expect(within(card(key)).getByText("未安装")).toBeTruthy();
      expect(startButton(key).disabled).toBe(true);
    }
    await act(async () => pending.resolve(makeReport(["codex"])));
    await waitFor(() => expect(startButton("codex").disabled).toBe(false));
  });

  it("enables an agent installed elsewhere after 刷新", async () => {
    let installed = ["claude"];
    host(() => installed);
    renderApp("/launchpad");
    await waitFor(() => expect(startButton("claude").disabled).toBe(false));
    expect(startButton("opencode").disabled).toBe(true);
    installed = ["claude", "opencode"];
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(startButton("opencode").disabled).toBe(false));
  });

  it.each([
    ["an empty folder as ~", "", "~"],
    ["a folder with its spaces", "  /work/my project  ", "  /work/my project  "],
    ["a folder of spaces unchanged", "   ", "   "],
  ])("opens the console with %s", async (_name, typed, sent) => {
    const bridge = host(() => ["codex"]);
    renderApp("/launchpad");
    await waitFor(() => expect(startButton("codex").disabled).toBe(false));
    fireEvent.change(projectField(), { target: { value: typed } });
    fireEvent.click(startButton("codex"));
    expect((await screen.findByRole("status")).textContent).toBe("已在新终端启动 Codex");
    expect(bridge.callsOf("open_terminal_in_path").map((c) => c.payload)).toEqual([
      { path: sent, command: "codex", agent: "codex" },
    ]);
  });

  it("starts two agents one after the other as two separate calls", async () => {
    const bridge = host(() => ["claude", "opencode"]);
    renderApp("/launchpad");
    await waitFor(() => expect(startButton("claude").disabled).toBe(false));
    fireEvent.click(startButton("claude"));
    expect((await screen.findByRole("status")).textContent).toBe("已在新终端启动 Claude Code");
    fireEvent.click(startButton("opencode"));
    await waitFor(() =>
      expect(screen.getByRole("status").textContent).toBe("已在新终端启动 OpenCode"),
    );
    expect(bridge.callsOf("open_terminal_in_path").map((c) => c.payload)).toEqual([
      { path: "~", command: "claude", agent: "claude" },
      { path: "~", command: "opencode", agent: "opencode" },
    ]);
  });

  it("marks only the launching card busy and shows the host's failure unchanged", async () => {
    const pending = deferred<null>();
    host(
      () => ["claude", "codex"],
      (cmd) => (cmd === "open_terminal_in_path" ? pending.promise : null),
    );
    renderApp("/launchpad");
    await waitFor(() => expect(startButton("claude").disabled).toBe(false));
    fireEvent.click(startButton("claude"));
    await waitFor(() => expect(startButton("claude").textContent).toBe("启动中..."));
    expect(startButton("claude").disabled).toBe(true);
    expect(startButton("codex").disabled).toBe(false);
    expect(startButton("aionui").disabled).toBe(false);
    await act(async () => pending.reject(new Error("无法打开终端: x-terminal-emulator not found")));
    const status = await screen.findByRole("status");
    expect(status.textContent).toBe("无法打开终端: x-terminal-emulator not found");
    expect(status.className).toContain("red");
    expect(startButton("claude").textContent).toBe("启动");
    expect(startButton("claude").disabled).toBe(false);
  });

  it.each([
    ["aionui", "AionUi", "AionUi 安装目录路径"],
    ["claudecodeui", "claudecodeui", "claudecodeui 项目目录路径"],
  ])(
    "refuses an empty %s folder without a call and sends a trimmed one",
    async (key, label, placeholder) => {
      const bridge = host(() => []);
      renderApp("/launchpad");
      const field = screen.getByPlaceholderText(placeholder);
      fireEvent.change(field, { target: { value: "   " } });
      fireEvent.click(startButton(key));
      expect((await screen.findByRole("status")).textContent).toBe(`请输入 ${label} 的安装路径`);
      expect(bridge.callsOf("launch_desktop_service")).toHaveLength(0);
      fireEvent.change(field, { target: { value: "  /opt/app  " } });
      fireEvent.click(startButton(key));
      await waitFor(() => expect(screen.getByRole("status").textContent).toBe(`已启动 ${label}`));
      expect(bridge.callsOf("launch_desktop_service").map((c) => c.payload)).toEqual([
        { name: key, path: "/opt/app" },
      ]);
    },
  );

  it("shows 启动中... on a service card and the host's refusal unchanged", async () => {
    const pending = deferred<null>();
    host(
      () => [],
      (cmd) => (cmd === "launch_desktop_service" ? pending.promise : null),
    );
    renderApp("/launchpad");
    fireEvent.change(screen.getByPlaceholderText("AionUi 安装目录路径"), {
      target: { value: "/opt/aion" },
    });
    fireEvent.click(startButton("aionui"));
    await waitFor(() => expect(startButton("aionui").textContent).toBe("启动中..."));
    expect(startButton("aionui").disabled).toBe(true);
    expect(startButton("claudecodeui").disabled).toBe(false);
    await act(async () => pending.reject(new Error("未找到 AionUi 可执行文件: /opt/aion")));
    expect((await screen.findByRole("status")).textContent).toBe(
      "未找到 AionUi 可执行文件: /opt/aion",
    );
  });

  it("clears the status line 4000 ms after it was set", async () => {
    host(() => []);
    renderApp("/launchpad");
    vi.useFakeTimers();
    fireEvent.click(startButton("aionui"));
    expect(screen.getByRole("status").textContent).toBe("请输入 AionUi 的安装路径");
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.queryByRole("status")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
