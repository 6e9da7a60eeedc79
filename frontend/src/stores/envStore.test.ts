import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EnvironmentReport } from "../lib/host";
import { emitHostEvent, installFakeBridge } from "../test/fakeBridge";
import { envStore, INSTALL_SETTLE_MS } from "./envStore";
import { makeReport, REPORT_KEYS } from "../test/envReport";

const INITIAL = envStore.getState();

function report(installed: boolean): EnvironmentReport {
  return makeReport(installed ? REPORT_KEYS : []);
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

beforeEach(() => envStore.setState(INITIAL, true));
afterEach(() => vi.useRealTimers());

describe("check", () => {
  it("runs one check for concurrent callers and none once checked", async () => {
    const reply = deferred<EnvironmentReport>();
    const bridge = installFakeBridge(() => reply.promise);
    envStore.getState().ensureChecked();
    envStore.getState().ensureChecked();
    const forced = envStore.getState().refresh();
    expect(envStore.getState().loading).toBe(true);
    reply.resolve(report(true));
    await forced;
    envStore.getState().ensureChecked();
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    expect(envStore.getState()).toMatchObject({ checked: true, loading: false, error: null });
    expect(envStore.getState().env?.node.installed).toBe(true);
  });

  it("keeps the previous report when a check fails", async () => {
    let fail = false;
    installFakeBridge(() => {
      if (fail) throw new Error("probe crashed");
      return report(true);
    });
    await envStore.getState().refresh();
    fail = true;
    await envStore.getState().refresh();
    expect(envStore.getState()).toMatchObject({
      error: "probe crashed",
      checked: true,
      loading: false,
    });
    expect(envStore.getState().env?.node.installed).toBe(true);
  });
});

describe("batch install", () => {
  it("shows the last task's stage with the percent over all tasks, then the host's lines", async () => {
    const reply = deferred<string[]>();
    const bridge = installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") return 9;
      if (cmd === "install_all_software") return reply.promise;
      if (cmd === "check_environment") return report(true);
      return null;
    });
    const result = envStore.getState().installAll();
    await vi.waitFor(() => expect(bridge.callsOf("install_all_software")).toHaveLength(1));
    expect(envStore.getState().progress).toEqual({
      stage: "installing",
      percent: 10,
      message: "一键安装中...",
    });

    emitHostEvent("env-install-progress", {
      taskId: "node",
      label: "Node.js",
      stage: "queued",
      message: "",
    });
    emitHostEvent("env-install-progress", {
      taskId: "claude",
      label: "Claude Code",
      stage: "queued",
      message: "",
    });
    emitHostEvent("env-install-progress", {
      taskId: "node",
      label: "Node.js",
      stage: "done",
      message: "",
    });
    emitHostEvent("env-install-progress", {
      taskId: "claude",
      label: "Claude Code",
      stage: "downloading",
      message: "",
    });
    expect(envStore.getState().progress).toEqual({
      stage: "downloading",
      percent: 58,
      message: "Claude Code: 下载中",
    });

    reply.resolve(["[OK] Node.js: done"]);
    await expect(result).resolves.toEqual(["[OK] Node.js: done"]);
    expect(bridge.callsOf("install_all_software")[0]?.payload).toEqual({ force: false });
    expect(bridge.callsOf("plugin:event|unlisten")[0]?.payload).toEqual({
      event: "env-install-progress",
      eventId: 9,
    });
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    expect(envStore.getState().progress).toEqual({
      stage: "done",
      percent: 100,
      message: "安装完成",
    });
  });

  it("turns a failed reinstall into one [FAIL] line and the error text", async () => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") return 1;
      if (cmd === "install_all_software") throw new Error("busy");
      return null;
    });
    await expect(envStore.getState().reinstallRequired()).resolves.toEqual([
      "[FAIL] Batch reinstall: busy",
    ]);
    expect(bridge.callsOf("install_all_software")[0]?.payload).toEqual({ force: true });
    expect(envStore.getState()).toMatchObject({
      error: "busy",
      progress: { stage: "error", percent: 0, message: "busy" },
    });
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
    expect(bridge.callsOf("check_environment")).toHaveLength(0);
  });
});

describe("single install and upgrade", () => {
  it("a quick install shows done until the settle time, then clears it", async () => {
    vi.useFakeTimers();
    installFakeBridge((cmd) =>
      cmd === "check_environment" ? report(true) : "Successfully installed",
    );
    await envStore.getState().install("node");
    expect(envStore.getState()).toMatchObject({
      installing: true,
      progress: { stage: "done", percent: 100, message: "安装完成" },
    });
    await vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS - 10);
    expect(envStore.getState().progress?.stage).toBe("done");
    await vi.advanceTimersByTimeAsync(20);
    expect(envStore.getState()).toMatchObject({ installing: false, progress: null });
  });

  it("the simulated download climbs, then waits at 90 while installing", async () => {
    vi.useFakeTimers();
    const reply = deferred<string>();
    installFakeBridge((cmd) => (cmd === "install_software" ? reply.promise : report(true)));
    const done = envStore.getState().install("uv");
    expect(envStore.getState().progress).toEqual({
      stage: "downloading",
      percent: 0,
      message: "下载中...",
    });
    await vi.advanceTimersByTimeAsync(300);
    const first = envStore.getState().progress!;
    expect(first.stage).toBe("downloading");
    expect(first.percent).toBeGreaterThanOrEqual(5);
    expect(first.message).toBe(`下载中 ${first.percent}%`);
    await vi.advanceTimersByTimeAsync(300 * 20);
    expect(envStore.getState().progress).toEqual({
      stage: "installing",
      percent: 90,
      message: "安装中...",
    });
    reply.reject(new Error("Unknown software: uv"));
    await done;
    expect(envStore.getState()).toMatchObject({
      error: "Unknown software: uv",
      progress: { stage: "error", message: "Unknown software: uv" },
    });
    await vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS);
    expect(envStore.getState().installing).toBe(false);
    expect(envStore.getState().progress?.stage).toBe("error");
  });

  it("an upgrade starts at 40 and re-checks after success", async () => {
    const bridge = installFakeBridge((cmd) => (cmd === "check_environment" ? report(true) : "ok"));
    const done = envStore.getState().upgradeAgent("codex");
    expect(envStore.getState().progress).toEqual({
      stage: "installing",
      percent: 40,
      message: "升级中...",
    });
    await done;
    expect(bridge.callsOf("upgrade_agent_software")[0]?.payload).toEqual({ software: "codex" });
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    expect(envStore.getState().progress).toEqual({
      stage: "done",
      percent: 100,
      message: "升级完成",
    });
  });
});

describe("operations that overlap", () => {
  it("an earlier operation's settle time does not end a later one", async () => {
    vi.useFakeTimers();
    const second = deferred<string>();
    let installs = 0;
    installFakeBridge((cmd) => {
      if (cmd === "check_environment") return report(true);
      if (cmd === "install_software") return ++installs === 1 ? "ok" : second.promise;
      return null;
    });
    await envStore.getState().install("node");
    await vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS / 2);
    const running = envStore.getState().install("uv");
    await vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS);
    expect(envStore.getState().installing).toBe(true);
    second.resolve("ok");
    await running;
    await vi.advanceTimersByTimeAsync(INSTALL_SETTLE_MS);
    expect(envStore.getState().installing).toBe(false);
  });

  it("a progress event after the batch reply does not replace the done bar", async () => {
    const reply = deferred<string[]>();
    const check = deferred<EnvironmentReport>();
    const bridge = installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") return 3;
      if (cmd === "install_all_software") return reply.promise;
      if (cmd === "check_environment") return check.promise;
      return null;
    });
    const result = envStore.getState().installAll();
    await vi.waitFor(() => expect(bridge.callsOf("install_all_software")).toHaveLength(1));
    reply.resolve(["[OK] Node.js: ok"]);
    await vi.waitFor(() => expect(bridge.callsOf("check_environment")).toHaveLength(1));
    // The subscription is still open while the batch re-checks.
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(0);
    emitHostEvent("env-install-progress", {
      taskId: "node",
      label: "Node.js",
      stage: "installing",
      message: "",
    });
    expect(envStore.getState().progress).toEqual({
      stage: "done",
      percent: 100,
      message: "安装完成",
    });
    check.resolve(report(true));
    await expect(result).resolves.toEqual(["[OK] Node.js: ok"]);
  });

  it("a failed subscription runs no batch and reports one [FAIL] line", async () => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") throw new Error("listen refused");
      return null;
    });
    await expect(envStore.getState().installAll()).resolves.toEqual([
      "[FAIL] Batch install: listen refused",
    ]);
    expect(bridge.callsOf("install_all_software")).toHaveLength(0);
    expect(envStore.getState().error).toBe("listen refused");
  });
});

describe("batch outcome", () => {
  it.each<[string, boolean, string[], { stage: string; percent: number; message: string }]>([
    [
      "a failed task",
      false,
      ["[SKIP] Node.js v22: already available", "[FAIL] Claude Code: exit 1"],
      { stage: "error", percent: 100, message: "安装未完成" },
    ],
    [
      "a task skipped for its failed dependency",
      false,
      ["[OK] Git: ok", "[SKIP] Claude Code: dependency installation failed"],
      { stage: "error", percent: 100, message: "安装未完成" },
    ],
    [
      "a failed task of a reinstall",
      true,
      [
        "[FAIL] Node.js v22: checksum mismatch",
        "[SKIP] Claude Code: dependency installation failed",
      ],
      { stage: "error", percent: 100, message: "重装未完成" },
    ],
    [
      "tasks done or already there",
      false,
      ["[SKIP] Node.js v22: already available", "[OK] Claude Code: ok"],
      { stage: "done", percent: 100, message: "安装完成" },
    ],
  ])("%s ends the bar in its own state", async (_name, force, lines, progress) => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") return 4;
      if (cmd === "install_all_software") return lines;
      if (cmd === "check_environment") return report(true);
      return null;
    });
    const run = force ? envStore.getState().reinstallRequired : envStore.getState().installAll;
    await expect(run()).resolves.toEqual(lines);
    expect(envStore.getState().progress).toEqual(progress);
    // The lines tell what failed; the error line is for failures of the call itself.
    expect(envStore.getState().error).toBeNull();
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
  });

  it("keeps the lines of the last batch until they are closed", async () => {
    let fail = false;
    installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") return 5;
      if (cmd === "install_all_software") {
        if (fail) throw new Error("busy");
        return ["[OK] Node.js v22: ok"];
      }
      if (cmd === "check_environment") return report(true);
      return null;
    });
    expect(envStore.getState().resultLines).toBeNull();
    await envStore.getState().installAll();
    expect(envStore.getState().resultLines).toEqual(["[OK] Node.js v22: ok"]);
    fail = true;
    await envStore.getState().reinstallRequired();
    expect(envStore.getState().resultLines).toEqual(["[FAIL] Batch reinstall: busy"]);
    envStore.getState().setResultLines(null);
    expect(envStore.getState().resultLines).toBeNull();
  });
});
