import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type BridgeHandler } from "../test/fakeBridge";
import {
  formatBytes,
  INITIAL_UPDATE_DATA,
  PENDING_UPDATE_KEY,
  readPendingUpdate,
  SKIPPED_VERSION_KEY,
  updateStore,
} from "./updateStore";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const offer = (version: string, rawJson: Record<string, unknown> = {}) => ({
  rid: 7,
  currentVersion: "0.3.1",
  version,
  date: "2026-12-01T00:00:00Z",
  body: "notes",
  rawJson: { version, ...rawJson },
});

const channel = (id: unknown, message: unknown) => window.__corvel_channel?.(id as number, message);

interface HostOptions {
  chunks?: number[];
  contentLength?: number | null;
  /** Answers that replace the default ones, by command. */
  handlers?: Record<string, BridgeHandler>;
}

/** A host whose feed offers `version` (null: nothing) and whose download sends `chunks`. */
function host(version: string | null, options: HostOptions = {}) {
  const { chunks = [100], contentLength = null, handlers = {} } = options;
  let bytesRid = 40;
  return installFakeBridge((cmd, payload) => {
    const handler = handlers[cmd];
    if (handler) return handler(cmd, payload);
    switch (cmd) {
      case "plugin:updater|check":
        return version === null ? null : offer(version);
      case "plugin:updater|download":
        channel(payload.onEvent, { event: "Started", data: { contentLength } });
        for (const chunkLength of chunks) {
          channel(payload.onEvent, { event: "Progress", data: { chunkLength } });
        }
        channel(payload.onEvent, { event: "Finished" });
        return ++bytesRid;
      default:
        return null;
    }
  });
}

const state = () => updateStore.getState();
const pending = () => localStorage.getItem(PENDING_UPDATE_KEY);

beforeEach(() => updateStore.setState(INITIAL_UPDATE_DATA));

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [25.3 * 1024 * 1024, "25.3 MB"],
    [1024 ** 3, "1.0 GB"],
    [2048 * 1024 ** 3, "2048.0 GB"],
  ])("%d bytes -> %s", (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe("pending record", () => {
  it.each([
    ["valid", '{"version":"0.3.2","downloadedAt":5}', { version: "0.3.2", downloadedAt: 5 }, true],
    ["not JSON: removed", "{oops", null, false],
    ["downloadedAt as text: ignored, kept", '{"version":"0.3.2","downloadedAt":"5"}', null, true],
    ["version as number: ignored, kept", '{"version":3,"downloadedAt":5}', null, true],
    ["JSON null: ignored, kept", "null", null, true],
  ])("%s", (_name, text, record, kept) => {
    localStorage.setItem(PENDING_UPDATE_KEY, text);
    expect(readPendingUpdate()).toEqual(record);
    expect(pending()).toBe(kept ? text : null);
  });
});

describe("checkForUpdate", () => {
  it("with no network ends silently in idle with checked set", async () => {
    installFakeBridge(() => {
      throw new Error("could not connect to the update feed");
    });
    await state().checkForUpdate();
    expect(state()).toMatchObject({
      update: null,
      stage: "idle",
      checked: true,
      checking: false,
      errorMessage: null,
    });
  });

  it("treats an unreadable feed reply like an unreachable feed", async () => {
    const bridge = installFakeBridge((cmd) => (cmd === "plugin:updater|check" ? { rid: 1 } : null));
    await state().checkForUpdate();
    expect(state()).toMatchObject({ update: null, stage: "idle", checked: true });
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(0);
  });

  it("with nothing offered ends in idle", async () => {
    const bridge = host(null);
    await state().checkForUpdate();
    expect(state()).toMatchObject({ update: null, stage: "idle", checked: true, checking: false });
    expect(bridge.callsOf("plugin:updater|check")).toEqual([
      { cmd: "plugin:updater|check", payload: {} },
    ]);
  });

  it("downloads an offer in the background and records it as pending", async () => {
    const bridge = host("0.3.2", { chunks: [1000, 2000], contentLength: 3000 });
    const before = Date.now();
    await state().checkForUpdate();
    expect(state()).toMatchObject({
      stage: "ready",
      downloadedBytes: 3000,
      totalBytes: 3000,
      errorMessage: null,
      checked: true,
      checking: false,
    });
    expect(state().update?.version).toBe("0.3.2");
    expect(bridge.callsOf("plugin:updater|download")[0]?.payload).toMatchObject({ rid: 7 });
    const record = readPendingUpdate();
    expect(record?.version).toBe("0.3.2");
    expect(record?.downloadedAt).toBeGreaterThanOrEqual(before);
  });

  it.each([
    ["skipped version, no pending record", "0.3.2", null, "idle", 0],
    ["newer than the skipped version", "0.3.3", null, "ready", 1],
    [
      "skipped version with a pending record",
      "0.3.2",
      { version: "0.3.1", downloadedAt: 1 },
      "ready",
      1,
    ],
    [
      "skipped version, unreadable pending record",
      "0.3.2",
      { version: "0.3.2", downloadedAt: "1" },
      "idle",
      0,
    ],
  ])("%s", async (_name, offered, record, stage, downloads) => {
    localStorage.setItem(SKIPPED_VERSION_KEY, "0.3.2");
    if (record) localStorage.setItem(PENDING_UPDATE_KEY, JSON.stringify(record));
    const bridge = host(offered);
    await state().checkForUpdate();
    expect(state().stage).toBe(stage);
    expect(state().checked).toBe(true);
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(downloads);
  });

  it("removes a pending record that is not JSON", async () => {
    localStorage.setItem(PENDING_UPDATE_KEY, "not json");
    host(null);
    await state().checkForUpdate();
    expect(pending()).toBeNull();
  });

  it("shares a running check and starts a new one once it has ended", async () => {
    const reply = deferred<unknown>();
    const bridge = installFakeBridge((cmd) => (cmd === "plugin:updater|check" ? reply.promise : 1));
    const first = state().checkForUpdate();
    const second = state().checkForUpdate();
    expect(state()).toMatchObject({ checking: true });
    expect(second).toBe(first);
    reply.resolve(null);
    await first;
    expect(state().checking).toBe(false);
    await state().checkForUpdate();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(2);
  });

  it("a failed background download shows the error and keeps the offer", async () => {
    host("0.3.2", {
      handlers: {
        "plugin:updater|download": () => {
          throw new Error("signature verification failed");
        },
      },
    });
    await state().checkForUpdate();
    expect(state()).toMatchObject({ stage: "error", checked: true, checking: false });
    // The host rejects with plain text, which carries no message of its own.
    expect(state().errorMessage).toBe("下载更新失败");
    expect(state().update?.version).toBe("0.3.2");
    expect(pending()).toBeNull();
  });
});

describe("downloadUpdate", () => {
  it("does nothing without an update", async () => {
    const bridge = host("0.3.2");
    await state().downloadUpdate();
    expect(state().stage).toBe("idle");
    expect(bridge.calls).toHaveLength(0);
  });

  it("counts progress with and without an announced size", async () => {
    const reply = deferred<number>();
    let channelId = 0;
    host("0.3.2", {
      handlers: {
        "plugin:updater|download": (_cmd, payload) => {
          channelId = payload.onEvent as number;
          return reply.promise;
        },
      },
    });
    const check = state().checkForUpdate();
    await new Promise((r) => setTimeout(r, 0));
    expect(state()).toMatchObject({ stage: "downloading", downloadedBytes: 0, totalBytes: 0 });
    channel(channelId, { event: "Started", data: { contentLength: null } });
    channel(channelId, { event: "Progress", data: { chunkLength: 1024 } });
    channel(channelId, { event: "Progress", data: { chunkLength: 512 } });
    expect(state()).toMatchObject({ downloadedBytes: 1536, totalBytes: 0 });
    channel(channelId, { event: "Started", data: { contentLength: 4096 } });
    expect(state()).toMatchObject({ downloadedBytes: 0, totalBytes: 4096 });
    reply.resolve(3);
    await check;
    expect(state().stage).toBe("ready");
    // The channel is closed with the download: late messages change nothing.
    channel(channelId, { event: "Progress", data: { chunkLength: 10 } });
    expect(state().downloadedBytes).toBe(0);
  });

  it("shares a running download; after dismiss a new one starts from 0 bytes", async () => {
    let fail = true;
    let releases: Array<() => void> = [];
    const bytesAtStart: number[] = [];
    const bridge = host("0.3.2", {
      handlers: {
        "plugin:updater|download": (_cmd, payload) => {
          bytesAtStart.push(state().downloadedBytes);
          channel(payload.onEvent, { event: "Progress", data: { chunkLength: 700 } });
          return new Promise((resolve, reject) => {
            releases.push(() => (fail ? reject("connection reset") : resolve(12)));
          });
        },
      },
    });
    const check = state().checkForUpdate();
    await new Promise((r) => setTimeout(r, 0));
    const again = state().downloadUpdate();
    expect(again).toBe(state().downloadUpdate());
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(1);
    releases.forEach((release) => release());
    await check;
    expect(state()).toMatchObject({
      stage: "error",
      errorMessage: "下载更新失败",
      downloadedBytes: 700,
    });

    state().dismiss();
    expect(state()).toMatchObject({ stage: "available", errorMessage: null });
    expect(state().update?.version).toBe("0.3.2");

    fail = false;
    releases = [];
    const retry = state().downloadUpdate();
    expect(state()).toMatchObject({ stage: "downloading", errorMessage: null });
    releases.forEach((release) => release());
    await retry;
    expect(state()).toMatchObject({ stage: "ready", downloadedBytes: 700 });
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(2);
    expect(bytesAtStart).toEqual([0, 0]);
  });
});

describe("install and the user's choices", () => {
  it("installs this run's bytes, removes the pending record, then restarts", async () => {
    const bridge = host("0.3.2");
    await state().checkForUpdate();
    expect(pending()).not.toBeNull();
    await state().installNow();
    expect(bridge.callsOf("plugin:updater|install")[0]?.payload).toEqual({
      updateRid: 7,
      bytesRid: 41,
    });
    expect(pending()).toBeNull();
    const order = bridge.calls.map((c) => c.cmd);
    expect(order.slice(-2)).toEqual(["plugin:updater|install", "plugin:process|restart"]);
    expect(state().stage).toBe("installing");
  });

  it("a failed install shows the error, keeps the pending record and does not restart", async () => {
    const bridge = host("0.3.2", {
      handlers: {
        "plugin:updater|install": () => {
          throw new Error("installer refused the package");
        },
      },
    });
    await state().checkForUpdate();
    await state().installNow();
    expect(state()).toMatchObject({ stage: "error", errorMessage: "安装更新失败" });
    expect(readPendingUpdate()?.version).toBe("0.3.2");
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  it("稍后 then a restart downloads the same version again and installs it", async () => {
    const bridge = host("0.3.2");
    await state().checkForUpdate();
    state().installLater();
    expect(state()).toMatchObject({ update: null, stage: "idle" });
    expect(readPendingUpdate()?.version).toBe("0.3.2");

    // A new start: the store is fresh, local storage is kept.
    updateStore.setState(INITIAL_UPDATE_DATA);
    await state().checkForUpdate();
    expect(state().stage).toBe("ready");
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(2);
    await state().installNow();
    expect(state().errorMessage).toBeNull();
    expect(bridge.callsOf("plugin:updater|install")[0]?.payload).toEqual({
      updateRid: 7,
      bytesRid: 42,
    });
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  it("skipping stores the version, drops the pending record and hides it from later checks", async () => {
    const bridge = host("0.3.2");
    await state().checkForUpdate();
    state().skipVersion();
    expect(state()).toMatchObject({ update: null, stage: "idle", errorMessage: null });
    expect(localStorage.getItem(SKIPPED_VERSION_KEY)).toBe("0.3.2");
    expect(pending()).toBeNull();
    await state().checkForUpdate();
    expect(state()).toMatchObject({ update: null, stage: "idle" });
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(1);
  });

  it("installNow without an update does nothing", async () => {
    const bridge = host(null);
    await state().installNow();
    expect(state().stage).toBe("idle");
    expect(bridge.calls).toHaveLength(0);
  });
});
