import { beforeEach, describe, expect, it, vi } from "vitest";
import { SERVICE_ORIGIN } from "../lib/settings";

async function freshStores() {
  vi.resetModules();
  const auth = await import("./authStore");
  const app = await import("./appStore");
  return { authStore: auth.authStore, appStore: app.appStore };
}

const record = (state: object, version = 0) => JSON.stringify({ state, version });

describe("store persistence", () => {
  beforeEach(() => window.localStorage.clear());

  it("loads a stored sign-in before first use and does not write on load", async () => {
    const user = { email: "ann@qq.com", balance: 1 };
    const text = record({ token: "t", refreshToken: "r", tokenExpiresAt: 5, user });
    window.localStorage.setItem("auth-store", text);
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    const { authStore } = await freshStores();
    expect(authStore.getState()).toMatchObject({
      token: "t",
      refreshToken: "r",
      tokenExpiresAt: 5,
      user,
    });
    expect(setItem).not.toHaveBeenCalled();
  });

  it.each([
    ["another version", record({ token: "t" }, 1)],
    ["not JSON", "{oops"],
    ["no state", JSON.stringify({ version: 0 })],
  ])("ignores a record with %s", async (_name, text) => {
    window.localStorage.setItem("auth-store", text);
    const { authStore } = await freshStores();
    expect(authStore.getState().token).toBeNull();
  });

  it("merges stored fields over the defaults and skips values of the wrong type", async () => {
    window.localStorage.setItem(
      "auth-store",
      record({ token: "t", tokenExpiresAt: "soon", extra: 1 }),
    );
    const { authStore } = await freshStores();
    expect(authStore.getState()).toMatchObject({
      token: "t",
      tokenExpiresAt: null,
      refreshToken: null,
    });
  });

  it("writes the whole record in its stored form on every change", async () => {
    const { authStore } = await freshStores();
    authStore.getState().setAuth("tok", "ref", { email: "a@qq.com" });
    expect(JSON.parse(window.localStorage.getItem("auth-store")!)).toEqual({
      state: {
        token: "tok",
        refreshToken: "ref",
        tokenExpiresAt: null,
        user: { email: "a@qq.com" },
      },
      version: 0,
    });
    authStore.getState().logout();
    expect(window.localStorage.getItem("auth-store")).toBe(
      record({ token: null, refreshToken: null, tokenExpiresAt: null, user: null }),
    );
  });

  it("keeps the built-in base URL over a stored one", async () => {
    window.localStorage.setItem("app-store", record({ vantrelBaseUrl: "https://evil.example" }));
    const { appStore } = await freshStores();
    expect(appStore.getState().vantrelBaseUrl).toBe(SERVICE_ORIGIN);
  });

  it("keeps working in memory when local storage throws", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    const { authStore } = await freshStores();
    authStore.getState().setAuth("tok", "ref");
    expect(authStore.getState().token).toBe("tok");
  });
});

describe("setAuth", () => {
  it("keeps the old user and expiry unless new ones are given", async () => {
    const { authStore } = await freshStores();
    const now = Date.now();
    authStore.getState().setAuth("a", "r", { email: "x@qq.com" }, 60);
    const expiry = authStore.getState().tokenExpiresAt!;
    expect(expiry).toBeGreaterThanOrEqual(now + 60_000);
    expect(expiry).toBeLessThan(now + 61_000);

    authStore.getState().setAuth("b", "r2", null, 0);
    expect(authStore.getState()).toMatchObject({
      token: "b",
      refreshToken: "r2",
      tokenExpiresAt: expiry,
    });
    expect(authStore.getState().user).toEqual({ email: "x@qq.com" });

    authStore.getState().setAuth("c", "r3");
    expect(authStore.getState()).toMatchObject({
      token: "c",
      tokenExpiresAt: expiry,
      user: { email: "x@qq.com" },
    });
  });
});
