import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type BridgeHandler } from "../test/fakeBridge";
import {
  INITIAL_UPDATE_DATA,
  PENDING_UPDATE_KEY,
  SKIPPED_VERSION_KEY,
  updateStore,
} from "../stores/updateStore";
import { AppRoot } from "../AppRoot";
import { progressText, UpdateBanner } from "./UpdateBanner";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const channel = (id: unknown, message: unknown) => window.__corvel_channel?.(id as number, message);

/** A host offering 0.3.2 with the given feed entry; other answers may be replaced. */
function host(rawJson: Record<string, unknown> = {}, handlers: Record<string, BridgeHandler> = {}) {
  return installFakeBridge((cmd, payload) => {
    if (handlers[cmd]) return handlers[cmd](cmd, payload);
    if (cmd === "plugin:updater|check") {
      return { rid: 3, currentVersion: "0.3.1", version: "0.3.2", date: null, body: null, rawJson };
    }
    if (cmd === "plugin:updater|download") return 8;
    return null;
  });
}

const banner = () => screen.queryByRole("region", { name: "客户端更新" });
const button = (name: string) => screen.getByRole("button", { name });

async function renderReady(rawJson: Record<string, unknown> = {}) {
  const bridge = host(rawJson);
  render(<UpdateBanner />);
  await screen.findByText("新版本 V0.3.2 已准备好");
  return bridge;
}

beforeEach(() => updateStore.setState(INITIAL_UPDATE_DATA));

describe("UpdateBanner", () => {
  it("checks once on its first render and shows nothing when nothing is offered", async () => {
    const bridge = installFakeBridge(() => null);
    const check = vi.spyOn(updateStore.getState(), "checkForUpdate");
    const { container, rerender } = render(
      <StrictMode>
        <UpdateBanner />
      </StrictMode>,
    );
    rerender(
      <StrictMode>
        <UpdateBanner />
      </StrictMode>,
    );
    await waitFor(() => expect(updateStore.getState().checked).toBe(true));
    expect(check).toHaveBeenCalledTimes(1);
    check.mockRestore();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(container.innerHTML).toBe("");
  });

  it("shows nothing when the feed cannot be reached", async () => {
    installFakeBridge(() => {
      throw new Error("offline");
    });
    const { container } = render(<UpdateBanner />);
    await waitFor(() => expect(updateStore.getState().checked).toBe(true));
    expect(container.innerHTML).toBe("");
  });

  it.each([
    [0, 0, "正在准备更新"],
    [1023, 0, "1023 B"],
    [1536, 0, "1.5 KB"],
    [1024, 4096, "1.0 KB / 4.0 KB"],
    [0, 5 * 1024 * 1024, "0 B / 5.0 MB"],
  ])("progress of %d bytes of %d reads %s", (received, total, text) => {
    expect(progressText(received, total)).toBe(text);
  });

  it("follows a background download as the host reports it", async () => {
    const reply = deferred<number>();
    let channelId = 0;
    host(
      {},
      {
        "plugin:updater|download": (_cmd, payload) => {
          channelId = payload.onEvent as number;
          return reply.promise;
        },
      },
    );
    render(<UpdateBanner />);
    await screen.findByText("正在后台下载 V0.3.2");
    expect(screen.getByText("正在准备更新")).toBeTruthy();
    expect(banner()?.dataset.stage).toBe("downloading");
    expect(screen.getByTestId("update-banner-icon").dataset.tone).toBe("green");
    // Its one button hides it (see below).
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["关闭"]);
    act(() => {
      channel(channelId, { event: "Started", data: { contentLength: null } });
      channel(channelId, { event: "Progress", data: { chunkLength: 1536 } });
    });
    expect(screen.getByText("1.5 KB")).toBeTruthy();
    await act(async () => reply.resolve(8));
    expect(screen.getByText("新版本 V0.3.2 已准备好")).toBeTruthy();
  });

  it.each([
    [
      "force true",
      { force: true },
      "这是必要更新。立即更新会重启应用；稍后则在下次启动时继续提示。",
      false,
    ],
    ['force "true"', { force: "true" }, "立即更新会重启应用；稍后则在下次启动时继续提示。", true],
    ["force 1", { force: 1 }, "立即更新会重启应用；稍后则在下次启动时继续提示。", true],
    ["no force", {}, "立即更新会重启应用；稍后则在下次启动时继续提示。", true],
  ])("ready with %s", async (_name, rawJson, detail, skippable) => {
    await renderReady(rawJson);
    expect(screen.getByText(detail)).toBeTruthy();
    expect(button("立即重启更新")).toBeTruthy();
    expect(button("稍后")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "跳过此版本" }) !== null).toBe(skippable);
  });

  it("稍后 hides the banner and keeps the version pending", async () => {
    await renderReady();
    fireEvent.click(button("稍后"));
    expect(banner()).toBeNull();
    expect(JSON.parse(localStorage.getItem(PENDING_UPDATE_KEY) ?? "null")?.version).toBe("0.3.2");
  });

  it("跳过此版本 hides the banner and remembers the version", async () => {
    await renderReady();
    fireEvent.click(button("跳过此版本"));
    expect(banner()).toBeNull();
    expect(localStorage.getItem(SKIPPED_VERSION_KEY)).toBe("0.3.2");
    expect(localStorage.getItem(PENDING_UPDATE_KEY)).toBeNull();
  });

  it("立即重启更新 shows the install, then its failure until 关闭", async () => {
    const install = deferred<null>();
    const bridge = host({}, { "plugin:updater|install": () => install.promise });
    render(<UpdateBanner />);
    fireEvent.click(await screen.findByRole("button", { name: "立即重启更新" }));
    expect(await screen.findByText("正在安装更新")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();

    await act(async () => install.reject(new Error("bad signature")));
    expect(screen.getByText("自动更新失败，V0.3.2 仍可下载")).toBeTruthy();
    expect(screen.getByText("安装更新失败").className).toContain("text-red-600");
    expect(screen.getByTestId("update-banner-icon").dataset.tone).toBe("red");
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(0);

    fireEvent.click(button("关闭"));
    expect(banner()).toBeNull();
    expect(updateStore.getState()).toMatchObject({ stage: "available", errorMessage: null });
    expect(updateStore.getState().update?.version).toBe("0.3.2");
  });

  it("an error without a message shows the title alone", async () => {
    await renderReady();
    act(() => updateStore.setState({ stage: "error", errorMessage: null }));
    expect(banner()?.textContent).toBe("自动更新失败，V0.3.2 仍可下载关闭");
  });

  it("can be closed while downloading: hidden, not cancelled, and back when the download ends", async () => {
    const reply = deferred<number>();
    const bridge = host({}, { "plugin:updater|download": () => reply.promise });
    render(<UpdateBanner />);
    await screen.findByText("正在后台下载 V0.3.2");
    fireEvent.click(button("关闭"));
    expect(banner()).toBeNull();
    expect(updateStore.getState().stage).toBe("downloading");
    expect(bridge.calls.map((c) => c.cmd)).not.toContain("plugin:updater|cancel");
    await act(async () => reply.resolve(8));
    expect(screen.getByText("新版本 V0.3.2 已准备好")).toBeTruthy();
  });

  it("while it shows, the page keeps room for it at the bottom", async () => {
    const space = () => document.documentElement.style.getPropertyValue("--aion-banner-space");
    const rect = vi
      .spyOn(HTMLElement.prototype, "getBoundingClientRect")
      .mockImplementation(function (this: HTMLElement) {
        const height = this.getAttribute("aria-label") === "客户端更新" ? 88 : 0;
        return {
          x: 0,
          y: 0,
          top: 0,
          left: 0,
          bottom: height,
          right: 0,
          width: 0,
          height,
        } as DOMRect;
      });
    try {
      host();
      render(<AppRoot />);
      await screen.findByText("新版本 V0.3.2 已准备好");
      // The banner's height and its 1 rem from the window's bottom edge.
      expect(space()).toBe("104px");
      fireEvent.click(button("稍后"));
      expect(space()).toBe("");
    } finally {
      rect.mockRestore();
    }
  });

  it("is part of every page of the application", async () => {
    host();
    render(<AppRoot />);
    expect(await screen.findByText("新版本 V0.3.2 已准备好")).toBeTruthy();
    expect(screen.getAllByRole("navigation").length).toBeGreaterThan(0);
  });
});
