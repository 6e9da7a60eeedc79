import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CurrentMirrors, EnvironmentReport } from "../../lib/host";
import { SETTINGS } from "../../lib/settings";
import { envStore, INSTALL_SETTLE_MS } from "../../stores/envStore";
import { mirrorStore } from "../../stores/mirrorStore";
import { emitHostEvent, installFakeBridge, type BridgeHandler } from "../../test/fakeBridge";
import { makeReport } from "../../test/envReport";
import { renderApp } from "../../test/renderApp";
import { DOMESTIC_MIRRORS, MIRROR_PRESETS } from "./mirrors";
import { formatVersion } from "./software";

const INITIAL_ENV = envStore.getState();
const INITIAL_MIRRORS = mirrorStore.getState();

const ALL_READY = ["node", "npm", "claude"];

interface FakeHost {
  env: EnvironmentReport | null;
  mirrors: CurrentMirrors;
  on: Record<string, BridgeHandler>;
}

/** A host that answers the environment and mirror commands from its own state. */
function installHost(env: EnvironmentReport | null, mirrors: Partial<CurrentMirrors> = {}) {
  const host: FakeHost = { env, mirrors: { npm: null, pip: null, uv: null, ...mirrors }, on: {} };
  const bridge = installFakeBridge((cmd, payload) => {
    const special = host.on[cmd];
    if (special) return special(cmd, payload);
    switch (cmd) {
      case "check_environment":
        return host.env;
      case "get_current_mirrors":
        return { ...host.mirrors };
      case "set_mirror":
        host.mirrors[payload.tool as keyof CurrentMirrors] = payload.url as string;
        return null;
      case "plugin:event|listen":
        return 7;
      default:
        return null;
    }
  });
  return { host, bridge };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** The table row of a software label. */
function row(label: string): HTMLElement {
  const found = screen
    .getAllByRole("row")
    .find((tr) => tr.querySelector("td span")?.textContent === label);
  if (!found) throw new Error(`no row ${label}`);
  return found;
}

const button = (name: string, scope: HTMLElement = document.body) =>
  within(scope).getByRole("button", { name }) as HTMLButtonElement;

async function openPage() {
  const view = renderApp("/environment");
  await screen.findByRole("heading", { level: 1, name: "环境安装" });
  await act(async () => {});
  return view;
}

beforeEach(() => {
  envStore.setState(INITIAL_ENV, true);
  mirrorStore.setState(INITIAL_MIRRORS, true);
});
afterEach(() => vi.useRealTimers());

describe("formatVersion", () => {
  it.each<[string | null | undefined, string]>([
    ["Git git version 2.54.0.windows.1; Bash available", "2.54.0"],
    ["Python 3.13.13", "3.13.13"],
    ["pip 24.0 from /usr/lib/python3/dist-packages/pip (python 3.12)", "24.0"],
    ["1.0.33 (Claude Code)", "1.0.33"],
    ["codex-cli 0.20.0", "0.20.0"],
    ["codex-cli dev build", "dev"],
    ["Git git version available; Bash missing", "available;"],
    ["UV nightly", "nightly"],
    ["pip", "pip"],
    ["22", "22"],
    ["", "-"],
    [null, "-"],
    [undefined, "-"],
  ])("%j shows %j", (version, shown) => {
    expect(formatVersion(version)).toBe(shown);
  });
});

describe("mirror presets", () => {
  it("the one-click targets are the texts of the 淘宝镜像 and 清华大学 presets", () => {
    const url = (tool: "npm" | "pip" | "uv", label: string) =>
      MIRROR_PRESETS[tool].find((p) => p.label === label)?.url;
    expect(DOMESTIC_MIRRORS).toEqual({
      npm: url("npm", "淘宝镜像"),
      pip: url("pip", "清华大学"),
      uv: url("uv", "清华大学"),
    });
    expect(MIRROR_PRESETS.npm.map((p) => p.label)).toEqual([
      "官方（国外）",
      "淘宝镜像",
      "腾讯云",
      "华为云",
    ]);
    expect(MIRROR_PRESETS.uv).toEqual(MIRROR_PRESETS.pip);
    expect(MIRROR_PRESETS.pip.map((p) => p.label)).toEqual([
      "官方（国外）",
      "清华大学",
      "阿里云",
      "中科大",
    ]);
    // The host tries the same domestic URLs when it installs packages.
    expect(MIRROR_PRESETS.npm.slice(1).map((p) => p.url)).toEqual(
      SETTINGS.npmMirrors.filter((m) => m.domestic).map((m) => m.url),
    );
  });
});

describe("environment page: report", () => {
  it("shows only the checking text until the first report arrives", async () => {
    const reply = deferred<EnvironmentReport>();
    const { host } = installHost(null);
    host.on.check_environment = () => reply.promise;
    renderApp("/environment");
    expect(await screen.findByText("检测环境中...")).toBeTruthy();
    expect(screen.queryByRole("heading", { level: 1 })).toBeNull();
    expect(screen.queryByRole("table")).toBeNull();
    await act(async () => reply.resolve(makeReport(ALL_READY)));
    expect(await screen.findByText("必需环境已就绪")).toBeTruthy();
    expect(screen.queryByText("检测环境中...")).toBeNull();
  });

  it.each<[string, string[], string, boolean]>([
    ["node, npm and an agent", ["node", "npm", "opencode"], "必需环境已就绪", true],
    ["node and npm, no agent", ["node", "npm", "git"], "1 个必需项待安装", false],
    ["node only", ["node", "codex"], "1 个必需项待安装", false],
    ["nothing", [], "3 个必需项待安装", false],
  ])("summary with %s", async (_name, installed, summary, installDisabled) => {
    installHost(makeReport(installed));
    await openPage();
    expect(screen.getByText(summary)).toBeTruthy();
    expect(button("一键安装必需项").disabled).toBe(installDisabled);
  });

  it("shows each row's badges, state, version and buttons", async () => {
    const report = makeReport(["node", "npm", "git", "claude"], {
      git: "Git git version 2.54.0.windows.1; Bash available",
      node: "22.14.0",
    });
    delete (report as Partial<EnvironmentReport>).uv;
    installHost(report);
    await openPage();

    const headers = screen.getAllByRole("columnheader").map((th) => th.textContent);
    expect(headers).toEqual(["软件", "状态", "版本", "操作"]);
    const cells = (label: string) =>
      within(row(label))
        .getAllByRole("cell")
        .map((td) => td.textContent);
    expect(cells("Node.js")).toEqual(["Node.js", "已安装", "22.14.0", "重新安装"]);
    expect(cells("npm")).toEqual(["npm", "已安装", "1.0.0", "配置镜像"]);
    expect(cells("pnpm")).toEqual(["pnpm可选", "未安装", "-", "安装"]);
    expect(cells("pip")).toEqual(["pip可选", "未安装", "-", "配置镜像"]);
    expect(cells("uv")).toEqual(["uv可选", "未安装", "-", "安装配置镜像"]);
    expect(cells("Git")).toEqual(["Git可选", "已安装", "2.54.0", "重新安装"]);
    expect(cells("Claude Code")).toEqual([
      "Claude CodeAgent 三选一 默认",
      "已安装",
      "1.0.0",
      "重新安装升级",
    ]);
    expect(cells("Codex CLI")).toEqual(["Codex CLIAgent 三选一", "未安装", "-", "安装升级"]);
    expect(cells("OpenCode")[0]).toBe("OpenCodeAgent 三选一");
    expect(screen.getAllByRole("row")).toHaveLength(11);
  });

  it("a failed check keeps the last report and shows the error text alone", async () => {
    const { host } = installHost(makeReport(ALL_READY));
    await openPage();
    host.on.check_environment = () => {
      throw new Error("environment probe failed");
    };
    fireEvent.click(button("重新检测"));
    expect(await screen.findByText("environment probe failed")).toBeTruthy();
    expect(within(row("Node.js")).getByText("已安装")).toBeTruthy();
  });

  it("a failed first check shows every row as not installed", async () => {
    const { host } = installHost(null);
    host.on.check_environment = () => {
      throw new Error("no probe");
    };
    await openPage();
    expect(screen.getByText("no probe")).toBeTruthy();
    expect(screen.getAllByText("未安装")).toHaveLength(10);
    expect(screen.getAllByText("-")).toHaveLength(10);
  });

  it("re-check reads the report and the mirrors at once and shows its busy label", async () => {
    const { host, bridge } = installHost(makeReport(ALL_READY));
    await openPage();
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    expect(bridge.callsOf("get_current_mirrors")).toHaveLength(1);
    const reply = deferred<EnvironmentReport>();
    host.on.check_environment = () => reply.promise;
    fireEvent.click(button("重新检测"));
    const busy = await screen.findByRole("button", { name: "检测中..." });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.callsOf("check_environment")).toHaveLength(2);
    expect(bridge.callsOf("get_current_mirrors")).toHaveLength(2);
    // The old report stays on screen while checking.
    expect(screen.getByRole("table")).toBeTruthy();
    await act(async () => reply.resolve(makeReport([])));
    expect(button("重新检测").disabled).toBe(false);
    expect(screen.getByText("3 个必需项待安装")).toBeTruthy();
  });

  it("reuses the report on a later visit but reads the mirrors again", async () => {
    const { bridge } = installHost(makeReport(ALL_READY));
    const first = await openPage();
    first.unmount();
    await openPage();
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    expect(bridge.callsOf("get_current_mirrors")).toHaveLength(2);
  });
});

describe("environment page: installs", () => {
  it.each([
    ["npm is missing", ["node", "claude"], true],
    ["there is no report entry for npm", null, true],
    ["npm is installed", ["node", "npm"], false],
  ])("upgrade buttons when %s", async (_name, installed, disabled) => {
    const report = installed ? makeReport(installed) : makeReport([]);
    if (!installed) delete (report as Partial<EnvironmentReport>).npm;
    const { bridge } = installHost(report);
    await openPage();
    for (const label of ["Claude Code", "Codex CLI", "OpenCode"]) {
      const upgrade = button("升级", row(label));
      expect(upgrade.disabled).toBe(disabled);
      expect(upgrade.title).toBe(disabled ? "升级 Agent 需要先安装 Node.js/npm" : "");
    }
    fireEvent.click(button("升级", row("Codex CLI")));
    await act(async () => {});
    expect(bridge.callsOf("upgrade_agent_software").map((c) => c.payload)).toEqual(
      disabled ? [] : [{ software: "codex" }],
    );
  });

  it("an install disables every install button until 1500 ms after it ended", async () => {
    vi.useFakeTimers();
    const reply = deferred<string>();
    const { host, bridge } = installHost(makeReport(["node", "npm"]));
    host.on.install_software = () => reply.promise;
    renderApp("/environment");
    await act(() => vi.advanceTimersByTimeAsync(0));

    fireEvent.click(button("安装", row("Python")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf("install_software").map((c) => c.payload)).toEqual([
      { software: "python" },
    ]);
    const installButtons = () =>
      ["Node.js", "pnpm", "uv", "Git", "Claude Code"].map(
        (l) => within(row(l)).getAllByRole("button")[0] as HTMLButtonElement,
      );
    expect(installButtons().every((b) => b.disabled)).toBe(true);
    expect(button("一键重装必需软件").disabled).toBe(true);
    expect(button("一键安装必需项").disabled).toBe(true);
    expect(button("配置镜像", row("npm")).disabled).toBe(false);
    expect(button("一键配置国内镜像").disabled).toBe(false);
    expect(button("重新检测").disabled).toBe(false);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    expect(screen.getByText("下载中...")).toBeTruthy();

    host.env = makeReport(["node", "npm", "python"]);
    await act(async () => reply.resolve("Successfully installed Python: /tmp/p.exe"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("安装完成")).toBeTruthy();
    expect(screen.queryByText(/Successfully installed/)).toBeNull();
    expect(bridge.callsOf("check_environment")).toHaveLength(2);
    expect(button("重新安装", row("Python"))).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS - 50));
    expect(installButtons().every((b) => b.disabled)).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(installButtons().some((b) => b.disabled)).toBe(false);
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it("a failed install shows the host's text as progress and error, and checks nothing", async () => {
    vi.useFakeTimers();
    const { host, bridge } = installHost(makeReport([]));
    host.on.install_software = () => {
      throw new Error("Failed to download node-v22.14.0-x64.msi from all sources.");
    };
    renderApp("/environment");
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(button("安装", row("Node.js")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    const text = "Failed to download node-v22.14.0-x64.msi from all sources.";
    expect(screen.getAllByText(text)).toHaveLength(2);
    expect(screen.getByText("失败")).toBeTruthy();
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS));
    // The bar goes with `installing`; the error line stays.
    expect(screen.getAllByText(text)).toHaveLength(1);
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it("one-click install shows the batch progress, then the host's lines, and checks again", async () => {
    const reply = deferred<string[]>();
    const { host, bridge } = installHost(makeReport(["npm"]));
    host.on.install_all_software = () => reply.promise;
    await openPage();
    fireEvent.click(button("一键安装必需项"));
    await waitFor(() => expect(bridge.callsOf("install_all_software")).toHaveLength(1));
    expect(bridge.callsOf("install_all_software")[0]?.payload).toEqual({ force: false });
    expect(screen.getByText("一键安装中...")).toBeTruthy();

    act(() => {
      for (const [taskId, label, stage] of [
        ["node", "Node.js", "queued"],
        ["claude", "Claude Code", "queued"],
        ["node", "Node.js", "done"],
        ["claude", "Claude Code", "downloading"],
      ]) {
        emitHostEvent("env-install-progress", { taskId, label, stage, message: "" });
      }
    });
    expect(screen.getByText("Claude Code: 下载中")).toBeTruthy();
    expect(screen.getByText("下载中 58%")).toBeTruthy();

    host.env = makeReport(["node", "npm", "claude"]);
    await act(async () =>
      reply.resolve(["[OK] Node.js: Successfully installed", "[FAIL] Claude Code: exit 1"]),
    );
    const panel = (await screen.findByText("批量操作结果")).closest("section")!;
    const lines = within(panel).getAllByRole("listitem");
    expect(lines.map((l) => [l.textContent, l.className.includes("red")])).toEqual([
      ["[OK] Node.js: Successfully installed", false],
      ["[FAIL] Claude Code: exit 1", true],
    ]);
    // One check inside the batch, one more by the page.
    await waitFor(() => expect(bridge.callsOf("check_environment")).toHaveLength(3));
    expect(screen.getByText("必需环境已就绪")).toBeTruthy();
    fireEvent.click(button("关闭", panel));
    expect(screen.queryByText("批量操作结果")).toBeNull();
  });

  it("a batch that the host refuses shows one [FAIL] line and the error text", async () => {
    const { host, bridge } = installHost(makeReport([]));
    host.on.install_all_software = () => {
      throw new Error("install_all_software is not available yet");
    };
    await openPage();
    fireEvent.click(button("一键安装必需项"));
    const line = await screen.findByText(
      "[FAIL] Batch install: install_all_software is not available yet",
    );
    expect(line.className).toContain("red");
    expect(screen.getByText("install_all_software is not available yet")).toBeTruthy();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it.each([
    [false, 0],
    [true, 1],
  ])("reinstall asks first (accepted: %s)", async (accepted, calls) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(accepted);
    const { host, bridge } = installHost(makeReport(ALL_READY));
    host.on.install_all_software = () => ["[SKIP] Git: already available", "[OK] Node.js: ok"];
    await openPage();
    const before = bridge.calls.length;
    fireEvent.click(button("一键重装必需软件"));
    expect(confirm).toHaveBeenCalledWith("将重装 Node.js 与默认 Agent（Claude Code），确定吗？");
    await act(async () => {});
    expect(bridge.callsOf("install_all_software").map((c) => c.payload)).toEqual(
      calls ? [{ force: true }] : [],
    );
    if (!accepted) {
      expect(bridge.calls.length).toBe(before);
      return;
    }
    expect(await screen.findByText("[SKIP] Git: already available")).toBeTruthy();
    await waitFor(() => expect(bridge.callsOf("check_environment")).toHaveLength(3));
  });
});

describe("environment page: batch results", () => {
  it("colours failure, skip and warning lines as such, and only success lines green", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const { host } = installHost(makeReport(ALL_READY));
    host.on.install_all_software = () => [
      "[WARN] Node.js v22 Download prefetch failed: timeout. Install step will retry.",
      "[FAIL] Node.js v22: checksum mismatch",
      "[SKIP] Claude Code: dependency installation failed",
      "[OK] Git: ok",
    ];
    await openPage();
    fireEvent.click(button("一键重装必需软件"));
    const panel = (await screen.findByText("批量操作结果")).closest("section")!;
    const tone = (line: HTMLElement) =>
      ["emerald", "red", "amber", "gray"].find((c) => line.className.includes(c));
    expect(within(panel).getAllByRole("listitem").map(tone)).toEqual([
      "amber",
      "red",
      "gray",
      "emerald",
    ]);
  });

  it("the running batch's progress and its lines are still there after leaving the page", async () => {
    const reply = deferred<string[]>();
    const { host, bridge } = installHost(makeReport(["node", "npm"]));
    host.on.install_all_software = () => reply.promise;
    const { router } = await openPage();
    fireEvent.click(button("一键安装必需项"));
    await waitFor(() => expect(bridge.callsOf("install_all_software")).toHaveLength(1));

    await act(() => router.navigate("/"));
    expect(screen.queryByRole("heading", { name: "环境安装" })).toBeNull();
    act(() => {
      emitHostEvent("env-install-progress", {
        taskId: "claude",
        label: "Claude Code",
        stage: "installing",
        message: "",
      });
    });
    await act(() => router.navigate("/environment"));
    expect(await screen.findByText("Claude Code: 安装中")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("70");

    await act(() => router.navigate("/"));
    await act(async () => reply.resolve(["[FAIL] Claude Code: exit 1"]));
    await act(() => router.navigate("/environment"));
    const panel = (await screen.findByText("批量操作结果")).closest("section")!;
    expect(within(panel).getByText("[FAIL] Claude Code: exit 1")).toBeTruthy();
    expect(screen.getByText("安装未完成")).toBeTruthy();
    fireEvent.click(button("关闭", panel));
    await act(() => router.navigate("/"));
    await act(() => router.navigate("/environment"));
    expect(screen.queryByText("批量操作结果")).toBeNull();
  });
});

describe("environment page: mirrors", () => {
  const npmPresets = MIRROR_PRESETS.npm;
  const dialog = () => screen.getByRole("dialog");
  const radio = (name: string) =>
    within(dialog()).getByRole("radio", { name: new RegExp(`^${name}`) }) as HTMLInputElement;
  const customField = () =>
    within(dialog()).queryByPlaceholderText("https://...") as HTMLInputElement | null;

  it.each<[string, string | null, string | null, string]>([
    ["a preset", npmPresets[2]!.url, npmPresets[2]!.label, ""],
    ["an unknown address", "https://npm.example.test/", "自定义", "https://npm.example.test/"],
    ["no mirror", null, null, ""],
  ])("opens on %s", async (_name, current, chosen, custom) => {
    installHost(makeReport(ALL_READY), { npm: current });
    await openPage();
    fireEvent.click(button("配置镜像", row("npm")));
    expect(within(dialog()).getByRole("heading", { name: "配置 npm 镜像" })).toBeTruthy();
    const currentLine = within(dialog()).getByText("当前镜像").nextElementSibling;
    expect(currentLine?.textContent).toBe(current ?? "未配置");
    const checked = within(dialog())
      .getAllByRole("radio")
      .filter((r) => (r as HTMLInputElement).checked)
      .map((r) => r.closest("label")!.querySelector("span")!.textContent);
    expect(checked).toEqual(chosen ? [chosen] : []);
    expect(customField()?.value ?? "").toBe(custom);
    expect(button("确认配置", dialog()).disabled).toBe(chosen === null);
  });

  it("a custom address of only spaces cannot be confirmed; a real one is sent trimmed", async () => {
    const { bridge } = installHost(makeReport(ALL_READY));
    await openPage();
    fireEvent.click(button("配置镜像", row("uv")));
    fireEvent.click(radio("自定义"));
    fireEvent.change(customField()!, { target: { value: "   " } });
    expect(button("确认配置", dialog()).disabled).toBe(true);
    fireEvent.change(customField()!, { target: { value: "  https://pypi.example.test/simple  " } });
    fireEvent.click(button("确认配置", dialog()));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("set_mirror").map((c) => c.payload)).toEqual([
      { tool: "uv", url: "https://pypi.example.test/simple" },
    ]);
    expect(screen.getByRole("status").textContent).toBe(
      "uv 镜像已设置为 https://pypi.example.test/simple",
    );
    expect(bridge.callsOf("get_current_mirrors")).toHaveLength(2);
  });

  it("a refused mirror keeps the dialog open with the host's text in the status line", async () => {
    const reply = deferred<null>();
    const { host } = installHost(makeReport(ALL_READY));
    host.on.set_mirror = () => reply.promise;
    await openPage();
    fireEvent.click(button("配置镜像", row("pip")));
    fireEvent.click(radio("阿里云"));
    fireEvent.click(button("确认配置", dialog()));
    const busy = await within(dialog()).findByRole("button", { name: "配置中..." });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    await act(async () => reply.reject(new Error("写入文件失败: Permission denied")));
    expect(screen.getByRole("status").textContent).toBe("写入文件失败: Permission denied");
    expect(screen.getByRole("status").className).toContain("red");
    expect(button("确认配置", dialog()).disabled).toBe(false);
    fireEvent.click(button("取消", dialog()));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused mirror shows its error inside the dialog, until the next try", async () => {
    let refuse = true;
    const { host } = installHost(makeReport(ALL_READY));
    host.on.set_mirror = () => {
      if (refuse) throw new Error("写入文件失败: Is a directory");
      return null;
    };
    await openPage();
    fireEvent.click(button("配置镜像", row("npm")));
    fireEvent.click(radio("腾讯云"));
    fireEvent.click(button("确认配置", dialog()));
    const error = await within(dialog()).findByText("写入文件失败: Is a directory");
    expect(error.className).toContain("red");
    refuse = false;
    fireEvent.click(button("确认配置", dialog()));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("status").textContent).toContain("npm 镜像已设置为 ");
  });

  it("the dialog takes the focus, keeps Tab inside, and closes on Escape", async () => {
    installHost(makeReport(ALL_READY));
    await openPage();
    const opener = button("配置镜像", row("pip"));
    opener.focus();
    fireEvent.click(opener);
    const box = dialog();
    expect(box.contains(document.activeElement)).toBe(true);
    const last = button("确认配置", box);
    fireEvent.click(radio("清华大学"));
    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(box.contains(document.activeElement)).toBe(true);
    expect(document.activeElement).not.toBe(last);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("the status line clears 4000 ms after a mirror was set", async () => {
    vi.useFakeTimers();
    installHost(makeReport(ALL_READY));
    renderApp("/environment");
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(button("配置镜像", row("npm")));
    fireEvent.click(radio("华为云"));
    fireEvent.click(button("确认配置", dialog()));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("status").textContent).toContain("npm 镜像已设置为 ");
    await act(() => vi.advanceTimersByTimeAsync(3990));
    expect(screen.queryByRole("status")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("one-click domestic mirrors sets all three in turn, past a failure, and the dialogs show them", async () => {
    const { host, bridge } = installHost(makeReport(ALL_READY));
    host.on.set_mirror = (_cmd, payload) => {
      if (payload.tool === "pip") throw new Error("备份失败: disk full");
      host.mirrors[payload.tool as keyof CurrentMirrors] = payload.url as string;
      return null;
    };
    await openPage();
    fireEvent.click(button("一键配置国内镜像"));
    const panel = (await screen.findByText("批量操作结果")).closest("section")!;
    expect(bridge.callsOf("set_mirror").map((c) => c.payload)).toEqual([
      { tool: "npm", url: DOMESTIC_MIRRORS.npm },
      { tool: "pip", url: DOMESTIC_MIRRORS.pip },
      { tool: "uv", url: DOMESTIC_MIRRORS.uv },
    ]);
    const lines = within(panel).getAllByRole("listitem");
    expect(lines.map((l) => [l.textContent, l.className.includes("red")])).toEqual([
      [`npm: 已配置为 ${DOMESTIC_MIRRORS.npm}`, false],
      ["pip: 失败 - 备份失败: disk full", true],
      [`uv: 已配置为 ${DOMESTIC_MIRRORS.uv}`, false],
    ]);
    await waitFor(() => expect(bridge.callsOf("get_current_mirrors")).toHaveLength(2));

    for (const [label, preset] of [
      ["npm", "淘宝镜像"],
      ["uv", "清华大学"],
    ]) {
      fireEvent.click(button("配置镜像", row(label!)));
      expect(radio(preset!).checked).toBe(true);
      fireEvent.click(button("取消", dialog()));
    }
    fireEvent.click(button("配置镜像", row("pip")));
    expect(within(dialog()).getByText("未配置")).toBeTruthy();
  });
});
