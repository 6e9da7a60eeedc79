import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  createFakeAccountService,
  VERIFY_CODE,
  type FakeAccountService,
} from "../../../tests/e2e/fake-account-service/server.mjs";
import {
  applyAuthResult,
  createApiKey,
  fetchModelsForKey,
  getAffiliate,
  getDashboardStats,
  getProfile,
  listApiKeys,
  listAvailableGroups,
  login,
  redeemCode,
  register,
  sendVerifyCode,
} from "../stores/accountClient";
import { authStore } from "../stores/authStore";
import { installFakeBridge } from "../test/fakeBridge";
import { installHttpBridge } from "../test/httpBridge";
import { ApiError, parseApiEnvelope } from "./account";
import type { PluginResponse } from "./host";

let service: FakeAccountService;

beforeAll(async () => {
  service = createFakeAccountService();
  const port = await service.listen(0);
  (globalThis as { serviceUrl?: string }).serviceUrl = `http://127.0.0.1:${port}`;
});

afterAll(() => service.close());

beforeEach(() => {
  service.reset();
  installHttpBridge((globalThis as { serviceUrl?: string }).serviceUrl!);
  authStore.getState().logout();
});

const paths = () => service.requests.map((r) => r.path);

async function signIn(email = "ann@qq.com", password = "secret-1") {
  service.seed({ email, password, balance: 3 });
  applyAuthResult(await login(email, password));
}

function response(status: number, body: string): PluginResponse {
  return {
    status,
    statusText: "",
    ok: status >= 200 && status <= 299,
    url: "",
    headers: [],
    header: () => null,
    bytes: async () => new TextEncoder().encode(body),
    text: async () => body,
  };
}

describe("parseApiEnvelope", () => {
  const html = "<html>" + "x".repeat(300) + "</html>";
  const cases: Array<
    [string, number, string, { value?: unknown; error?: [string, number, unknown?] }]
  > = [
    ["code 0 with data null", 200, '{"code":0,"message":"","data":null}', { value: null }],
    ["code 0 without data", 200, '{"code":0,"message":"ok"}', { value: undefined }],
    ["code 0 with data", 200, '{"code":0,"data":{"a":1}}', { value: { a: 1 } }],
    [
      "non-zero code, empty message",
      200,
      '{"code":4001,"message":""}',
      { error: ["Error code: 4001", 200, 4001] },
    ],
    ["non-zero code, no message", 200, '{"code":7}', { error: ["Error code: 7", 200, 7] }],
    [
      "non-zero code with message",
      200,
      '{"code":5,"message":"余额不足"}',
      { error: ["余额不足", 200, 5] },
    ],
    ["HTTP 500 with code 0", 500, '{"code":0,"data":[1,2]}', { value: [1, 2] }],
    [
      "HTTP 401 envelope decides",
      401,
      '{"code":401,"message":"expired"}',
      { error: ["expired", 401, 401] },
    ],
    ["HTTP 502 HTML body", 502, html, { error: ["Invalid response: " + html.slice(0, 200), 502] }],
    ["empty body", 200, "", { error: ["Invalid response: ", 200] }],
    ["HTTP 404 object without code or message", 404, '{"detail":1}', { error: ["HTTP 404", 404] }],
    [
      "HTTP 403 object with text message",
      403,
      '{"message":"forbidden"}',
      { error: ["forbidden", 403] },
    ],
    ["HTTP 404 message not text", 404, '{"message":3}', { error: ["HTTP 404", 404] }],
    ["HTTP 200 object without code", 200, '{"detail":1}', { value: { detail: 1 } }],
    ["HTTP 200 list", 200, "[1]", { value: [1] }],
  ];

  it.each(cases)("%s", async (_name, status, body, expected) => {
    const result = parseApiEnvelope(response(status, body));
    if (expected.error) {
      const err = await result.catch((e: unknown) => e);
      expect(err).toBeInstanceOf(ApiError);
      const [message, errStatus, code] = expected.error;
      expect(err).toMatchObject({ name: "ApiError", message, status: errStatus });
      if (code === undefined) expect("code" in (err as object)).toBe(false);
      else expect((err as ApiError).code).toBe(code);
    } else {
      await expect(result).resolves.toEqual(expected.value);
    }
  });

  it("cuts the invalid body by characters, not bytes", async () => {
    const body = "错".repeat(250);
    await expect(parseApiEnvelope(response(502, body))).rejects.toMatchObject({
      message: "Invalid response: " + "错".repeat(200),
    });
  });
});

describe("service error switches", () => {
  beforeEach(() => signIn());

  it.each([
    [
      "non-JSON body",
      { nonJson: ["/user/profile"] },
      { message: expect.stringMatching(/^Invalid response: <html>/), status: 502 },
    ],
    [
      "non-zero code",
      { failCode: { "/user/profile": { code: 4001, message: "" } } },
      { message: "Error code: 4001", status: 200, code: 4001 },
    ],
  ])("%s", async (_name, switches, expected) => {
    service.setSwitches(switches);
    await expect(getProfile()).rejects.toMatchObject(expected);
  });

  it("HTTP 500 with code 0 succeeds", async () => {
    service.setSwitches({ http500Code0: ["/user/profile"] });
    await expect(getProfile()).resolves.toMatchObject({ email: "ann@qq.com" });
  });
});

describe("requests", () => {
  it("carry the JSON content type on every method and the bearer token", async () => {
    await signIn();
    await listApiKeys();
    const keys = service.requests.find((r) => r.path === "/keys");
    expect(keys).toMatchObject({
      method: "GET",
      query: "?page=1&page_size=20",
      contentType: "application/json",
      authorization: "Bearer " + authStore.getState().token,
    });
  });

  it("to /auth/ paths carry no stored token and never refresh", async () => {
    service.seed({ email: "bob@qq.com", password: "secret-2" });
    authStore.getState().setAuth("stale-token", "stale-refresh", null, 1);
    const reply = await login("bob@qq.com", "secret-2");
    expect(reply.access_token).toBeTruthy();
    expect(service.requests).toHaveLength(1);
    expect(service.requests[0]).toMatchObject({ path: "/auth/login", authorization: null });
  });

  it("register leaves out blank optional members and trims the rest", async () => {
    await sendVerifyCode("neo@qq.com");
    await register("  neo@qq.com ", " pw with blanks ", "neo", {
      verifyCode: "   ",
      inviteCode: "  ",
    }).catch(() => {});
    await register(" neo@qq.com ", "secret-9", "neo", {
      verifyCode: ` ${VERIFY_CODE} `,
      inviteCode: " INV1 ",
    });
    expect(service.requests.filter((r) => r.path === "/auth/register").map((r) => r.body)).toEqual([
      { email: "neo@qq.com", password: " pw with blanks ", username: "neo" },
      {
        email: "neo@qq.com",
        password: "secret-9",
        username: "neo",
        verify_code: VERIFY_CODE,
        aff_code: "INV1",
      },
    ]);
  });

  it("sendVerifyCode trims the address and passes the countdown on", async () => {
    service.setSwitches({ countdown: 45 });
    await expect(sendVerifyCode("  zed@qq.com  ")).resolves.toEqual({ countdown: 45 });
    expect(service.requests[0]?.body).toEqual({ email: "zed@qq.com" });
  });

  it("createApiKey sends group_id only when given", async () => {
    await signIn();
    await createApiKey("a");
    await createApiKey("b", 2);
    expect(
      service.requests.filter((r) => r.path === "/keys" && r.method === "POST").map((r) => r.body),
    ).toEqual([{ name: "a" }, { name: "b", group_id: 2 }]);
  });
});

describe("token refresh", () => {
  beforeEach(() => signIn());

  it("refreshes before a request when the token expires within two minutes", async () => {
    const old = authStore.getState().token;
    authStore.setState({ tokenExpiresAt: Date.now() + 119_000 });
    await getProfile();
    expect(paths()).toEqual(["/auth/login", "/auth/refresh", "/user/profile"]);
    const fresh = authStore.getState().token;
    expect(fresh).not.toBe(old);
    expect(service.requests[2]?.authorization).toBe("Bearer " + fresh);
    expect(authStore.getState().tokenExpiresAt).toBeGreaterThan(Date.now() + 3_000_000);
    expect(authStore.getState().user).toMatchObject({ email: "ann@qq.com" });
  });

  it.each([
    ["far from expiry", () => Date.now() + 10 * 60_000],
    ["without an expiry", () => null],
  ])("does not refresh in advance %s", async (_name, expiresAt) => {
    authStore.setState({ tokenExpiresAt: expiresAt() });
    await getProfile();
    expect(paths()).toEqual(["/auth/login", "/user/profile"]);
  });

  it("refreshes after a 401 and retries once", async () => {
    service.setSwitches({ unauthorized: { "/user/profile": 1 } });
    authStore.setState({ tokenExpiresAt: null });
    await expect(getProfile()).resolves.toMatchObject({ email: "ann@qq.com" });
    expect(paths()).toEqual(["/auth/login", "/user/profile", "/auth/refresh", "/user/profile"]);
  });

  it("reports a second 401 without another refresh", async () => {
    service.setSwitches({ unauthorized: { "/user/profile": 2 } });
    await expect(getProfile()).rejects.toMatchObject({ name: "ApiError", status: 401 });
    expect(paths()).toEqual(["/auth/login", "/user/profile", "/auth/refresh", "/user/profile"]);
    expect(authStore.getState().token).not.toBeNull();
  });

  it("reports a 401 on /auth/login without a refresh", async () => {
    await expect(login("ann@qq.com", "wrong")).rejects.toMatchObject({
      status: 401,
      message: "邮箱或密码错误",
    });
    expect(paths()).toEqual(["/auth/login", "/auth/login"]);
  });

  it("shares one refresh between concurrent callers", async () => {
    service.setSwitches({ refreshDelayMs: 80 });
    authStore.setState({ tokenExpiresAt: Date.now() - 1 });
    await Promise.all([getProfile(), listApiKeys(), getProfile()]);
    expect(paths().filter((p) => p === "/auth/refresh")).toHaveLength(1);
    const bearer = "Bearer " + authStore.getState().token;
    const after = service.requests.slice(2);
    expect(after).toHaveLength(3);
    for (const r of after) expect(r.authorization).toBe(bearer);
  });

  it("signs out when the refresh fails and passes its error on", async () => {
    service.setSwitches({ refreshFails: true });
    authStore.setState({ tokenExpiresAt: Date.now() + 1000 });
    await expect(getProfile()).rejects.toMatchObject({
      message: "刷新令牌已失效，请重新登录",
      status: 401,
    });
    expect(authStore.getState()).toMatchObject({
      token: null,
      refreshToken: null,
      user: null,
      tokenExpiresAt: null,
    });
    expect(paths()).toEqual(["/auth/login", "/auth/refresh"]);
  });

  it("fails at once without a refresh token", async () => {
    authStore.setState({ refreshToken: null });
    service.setSwitches({ unauthorized: { "/user/profile": 1 } });
    await expect(getProfile()).rejects.toMatchObject({ status: 401 });
    expect(paths()).toEqual(["/auth/login", "/user/profile"]);
  });

  it("a failing refresh does not sign out a user who signed in meanwhile", async () => {
    service.seed({ email: "cy@qq.com", password: "secret-3" });
    service.setSwitches({ refreshFails: true, refreshDelayMs: 80 });
    authStore.setState({ tokenExpiresAt: Date.now() - 1 });
    const pending = getProfile().catch((e: unknown) => e);
    await new Promise((r) => setTimeout(r, 20));
    applyAuthResult(await login("cy@qq.com", "secret-3"));
    await pending;
    expect(authStore.getState().user).toMatchObject({ email: "cy@qq.com" });
    expect(authStore.getState().token).not.toBeNull();
  });

  it("a user who signed in meanwhile never retries with the old account's new token", async () => {
    service.seed({ email: "dee@qq.com", password: "secret-4", aff_code: "DEE-CODE" });
    service.setSwitches({ refreshDelayMs: 200 });
    authStore.setState({ tokenExpiresAt: Date.now() - 1 });
    const oldAccount = getProfile();
    await new Promise((r) => setTimeout(r, 20));
    applyAuthResult(await login("dee@qq.com", "secret-4"));
    const deeRefresh = authStore.getState().refreshToken;
    service.setSwitches({ unauthorized: { "/user/aff": 1 } });

    await expect(getAffiliate()).resolves.toEqual({ aff_code: "DEE-CODE" });
    await oldAccount;
    const refreshes = service.requests.filter((r) => r.path === "/auth/refresh");
    expect(refreshes.map((r) => r.body.refresh_token)).toContain(deeRefresh);
    expect(authStore.getState().user).toMatchObject({ email: "dee@qq.com" });
  });
});

describe("fetchModelsForKey", () => {
  beforeEach(() => signIn());

  it("returns nothing and asks for no models without an active key", async () => {
    await expect(fetchModelsForKey()).resolves.toEqual([]);
    expect(paths()).not.toContain("/v1/models");
  });

  it("asks with the API key as bearer and fills names from each other", async () => {
    await createApiKey("k", 2);
    const { items } = await listApiKeys();
    const key = items[0]!.key;
    const models = await fetchModelsForKey(key);
    expect(models).toEqual([
      { name: "claude-opus-4-7", display_name: "Claude Opus 4.7" },
      { name: "claude-sonnet-4-6", display_name: "claude-sonnet-4-6" },
      { name: "Claude Haiku", display_name: "Claude Haiku" },
    ]);
    const request = service.requests.find((r) => r.path === "/v1/models");
    expect(request).toMatchObject({ authorization: "Bearer " + key, contentType: null });
  });

  it("uses the first active key when none is given", async () => {
    await createApiKey("k", 1);
    await expect(fetchModelsForKey()).resolves.toHaveLength(2);
  });

  it("passes a 401 on without refresh or retry", async () => {
    await expect(fetchModelsForKey("sk-unknown")).rejects.toMatchObject({
      message: "invalid api key",
      status: 401,
    });
    expect(paths().filter((p) => p === "/auth/refresh")).toHaveLength(0);
    expect(paths().filter((p) => p === "/v1/models")).toHaveLength(1);
  });
});

describe("results", () => {
  /** Every request is answered with HTTP 200 and an envelope that holds `data`. */
  function serviceAnswering(data: unknown) {
    const body = new TextEncoder().encode(JSON.stringify({ code: 0, message: "", data }));
    let read = false;
    installFakeBridge((cmd) => {
      if (cmd === "plugin:http|fetch") return 1;
      if (cmd === "plugin:http|fetch_send") {
        read = false;
        return { status: 200, statusText: "OK", url: "", headers: [], rid: 2 };
      }
      if (cmd === "plugin:http|fetch_read_body") {
        if (read) return [1];
        read = true;
        return [...body, 0];
      }
      return null;
    });
  }

  const key = { id: 1, name: "work", key: "sk-1", status: "active", group_id: 2 };

  it.each<[string, () => Promise<unknown>, unknown, unknown]>([
    ["keys without a list", () => listApiKeys(), null, { items: [], total: 0 }],
    [
      "keys with entries that are no objects and fields of other kinds",
      () => listApiKeys(),
      {
        items: [null, "k", key, { ...key, id: 2, name: 7, key: null, status: undefined }],
        total: "4",
      },
      {
        items: [key, { ...key, id: 2, name: "7", key: "", status: "" }],
        total: 4,
      },
    ],
    [
      "keys with a total that is no number",
      () => listApiKeys(),
      { items: [], total: "x" },
      { items: [], total: 0 },
    ],
    ["groups that are no list", () => listAvailableGroups(), { items: [] }, []],
    [
      "groups with entries that are no objects",
      () => listAvailableGroups(),
      [null, { id: 1, name: null }, { id: 2, name: "Claude" }],
      [
        { id: 1, name: "" },
        { id: 2, name: "Claude" },
      ],
    ],
    ["invitation without a code", () => getAffiliate(), { aff_code: 5 }, { aff_code: "" }],
    ["invitation that is no object", () => getAffiliate(), null, null],
    ["profile that is no object", () => getProfile(), "ann", null],
    ["statistics that are no object", () => getDashboardStats(), [1, 2], null],
    [
      "a countdown in text",
      () => sendVerifyCode("a@qq.com"),
      { countdown: "45.8" },
      { countdown: 45 },
    ],
    ["no countdown", () => sendVerifyCode("a@qq.com"), null, { countdown: 0 }],
    ["a negative countdown", () => sendVerifyCode("a@qq.com"), { countdown: -3 }, { countdown: 0 }],
    ["a redeem answer without a message", () => redeemCode("X"), { message: 3 }, { message: "" }],
    ["a redeem answer that is no object", () => redeemCode("X"), null, { message: "" }],
  ])("read %s", async (_name, call, data, expected) => {
    serviceAnswering(data);
    await expect(call()).resolves.toEqual(expected);
  });
});
