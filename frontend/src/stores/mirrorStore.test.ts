import { beforeEach, describe, expect, it } from "vitest";
import type { CurrentMirrors } from "../lib/host";
import { installFakeBridge } from "../test/fakeBridge";
import { mirrorStore } from "./mirrorStore";

const INITIAL = mirrorStore.getState();

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => (resolve = res));
  return { promise, resolve };
}

const MIRRORS: CurrentMirrors = { npm: "https://registry.npmmirror.com", pip: null, uv: null };

beforeEach(() => mirrorStore.setState(INITIAL, true));

describe("mirror store", () => {
  it("shares a running read and reads again only when forced", async () => {
    const reply = deferred<CurrentMirrors>();
    const bridge = installFakeBridge(() => reply.promise);
    const first = mirrorStore.getState().ensureChecked();
    const second = mirrorStore.getState().refresh();
    expect(mirrorStore.getState().loading).toBe(true);
    reply.resolve(MIRRORS);
    await Promise.all([first, second]);
    await mirrorStore.getState().ensureChecked();
    expect(bridge.callsOf("get_current_mirrors")).toHaveLength(1);
    expect(mirrorStore.getState()).toMatchObject({
      mirrors: MIRRORS,
      checked: true,
      loading: false,
    });
    await mirrorStore.getState().refresh();
    expect(bridge.callsOf("get_current_mirrors")).toHaveLength(2);
  });

  it("a failed read keeps the mirrors it had; the next read clears the error", async () => {
    let fail = false;
    installFakeBridge(() => {
      if (fail) throw new Error("read failed");
      return MIRRORS;
    });
    await mirrorStore.getState().refresh();
    fail = true;
    await mirrorStore.getState().refresh();
    expect(mirrorStore.getState()).toMatchObject({ mirrors: MIRRORS, error: "read failed" });
    fail = false;
    const next = mirrorStore.getState().refresh();
    expect(mirrorStore.getState().error).toBeNull();
    await next;
  });
});
