import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  createFakeAccountService,
  type FakeAccountService,
} from "../../../tests/e2e/fake-account-service/server.mjs";
import { installFakeBridge } from "../test/fakeBridge";
import { installHttpBridge } from "../test/httpBridge";
import { applyAuthResult, createApiKey, deleteApiKey, login } from "./accountClient";
import { accountDataStore } from "./accountDataStore";
import { authStore } from "./authStore";

let service: FakeAccountService;
let serviceUrl = "";

beforeAll(async () => {
  service = createFakeAccountService();
  serviceUrl = `http://127.0.0.1:${await service.listen(0)}`;
});

afterAll(() => service.close());

beforeEach(() => {
  service.reset();
  installHttpBridge(serviceUrl);
  authStore.getState().logout();
  accountDataStore.getState().reset();
});

const store = () => accountDataStore.getState();
const count = (path: string) => service.requests.filter((r) => r.path === path).length;

async function signIn(email: string, stats: Record<string, unknown> = {}) {
  service.seed({ email, password: "secret-1", balance: 7, stats });
  applyAuthResult(await login(email, "secret-1"));
}

describe("loads", () => {
  beforeEach(() => signIn("ann@qq.com", { today_requests: 4 }));

  it("ensure calls share the running load and then load nothing more", async () => {
    await Promise.all([store().ensureProfile(), store().ensureProfile(), store().refreshProfile()]);
    await store().ensureProfile();
    expect(count("/user/profile")).toBe(1);
    expect(store().profile).toMatchObject({ email: "ann@qq.com" });
    expect(store().profileChecked).toBe(true);
  });

  it("a failed load sets the error text and the checked flag, and ensure does not retry", async () => {
    service.setSwitches({
      failCode: { "/usage/dashboard/stats": { code: 5001, message: "统计不可用" } },
    });
    await store().ensureStats();
    await store().ensureStats();
    expect(store()).toMatchObject({
      stats: null,
      statsChecked: true,
      error: "ApiError: 统计不可用",
    });
    expect(count("/usage/dashboard/stats")).toBe(1);

    service.setSwitches({ failCode: {} });
    await store().refreshStats();
    expect(store().stats).toMatchObject({ today_requests: 4 });
    expect(store().error).toBe("ApiError: 统计不可用");
  });

  it("per-key models: one list per active key, a failing key gets an empty list", async () => {
    await createApiKey("one", 1);
    await createApiKey("two", 2);
    await createApiKey("three", 1);
    await store().ensureKeys();
    const [first, , third] = store().apiKeys!;
    // The service no longer knows the third key, so its model request fails.
    await deleteApiKey(third!.id);
    await store().refreshModelsByKey();
    const byKey = store().modelsByKey;
    expect(Object.keys(byKey).sort()).toEqual(
      [first!.id, first!.id + 1, third!.id].map(String).sort(),
    );
    expect(byKey[String(first!.id)]).toHaveLength(2);
    expect(byKey[String(first!.id + 1)]).toHaveLength(3);
    expect(byKey[String(third!.id)]).toEqual([]);
    expect(store().models).toEqual(byKey[String(first!.id)]);
    expect(store().modelsByKeyChecked).toBe(true);
  });

  it("per-key models load the keys first when they are missing", async () => {
    await createApiKey("one", 2);
    await store().ensureModelsByKey();
    expect(store()).toMatchObject({ apiKeyTotal: 1, keysChecked: true, modelsByKeyChecked: true });
    expect(store().models).toHaveLength(3);
  });

  it("a refresh of per-key models waits for the running one and then loads again", async () => {
    await createApiKey("one", 1);
    await store().ensureKeys();
    await Promise.all([
      store().ensureModelsByKey(),
      store().ensureModelsByKey(),
      store().refreshModelsByKey(),
    ]);
    expect(count("/v1/models")).toBe(2);
  });
});

describe("error text of a failed load", () => {
  // A bridge whose every request gets this status and body.
  function replyWith(status: number, body: string) {
    let read = false;
    installFakeBridge((cmd) => {
      if (cmd === "plugin:http|fetch") return 1;
      if (cmd === "plugin:http|fetch_send")
        return { status, statusText: "", url: "", headers: [], rid: 2 };
      if (cmd === "plugin:http|fetch_read_body") {
        if (read) return [1];
        read = true;
        return [...new TextEncoder().encode(body), 0];
      }
      return null;
    });
  }

  it.each([
    ["an ApiError with a message", 503, '{"message":"维护中"}', "ApiError: 维护中"],
    ["an ApiError with an empty message", 503, '{"message":""}', "ApiError: "],
  ])("%s", async (_name, status, body, text) => {
    replyWith(status, body);
    await store().ensureStats();
    expect(store()).toMatchObject({ error: text, statsChecked: true });
  });

  it("a transport failure is its plain text", async () => {
    installFakeBridge((cmd) => {
      if (cmd === "plugin:http|fetch_send") throw new Error("error sending request: refused");
      return 1;
    });
    await store().ensureProfile();
    expect(store().error).toBe("error sending request: refused");
  });
});

describe("another account's data never shows", () => {
  it("sign-out forgets everything loaded", async () => {
    await signIn("ann@qq.com");
    await Promise.all([store().ensureProfile(), store().ensureStats(), store().ensureKeys()]);
    authStore.getState().logout();
    expect(store()).toMatchObject({
      profile: null,
      stats: null,
      apiKeys: null,
      profileChecked: false,
      statsChecked: false,
      keysChecked: false,
      error: null,
    });
  });

  it("a load still running at sign-out does not land", async () => {
    await signIn("ann@qq.com");
    const pending = store().ensureProfile();
    authStore.getState().logout();
    await pending;
    expect(store().profile).toBeNull();
    expect(store().profileChecked).toBe(false);
  });

  it("a different user signing in over the old one starts empty", async () => {
    await signIn("ann@qq.com", { today_requests: 11 });
    await store().ensureStats();
    await signIn("bob@qq.com", { today_requests: 22 });
    expect(store().stats).toBeNull();
    await store().ensureStats();
    expect(store().stats).toMatchObject({ today_requests: 22 });
  });

  it("a token refresh for the same user keeps the data", async () => {
    await signIn("ann@qq.com");
    await store().ensureProfile();
    authStore.getState().setAuth("other-token", authStore.getState().refreshToken, null, 60);
    expect(store().profile).toMatchObject({ email: "ann@qq.com" });
  });
});
