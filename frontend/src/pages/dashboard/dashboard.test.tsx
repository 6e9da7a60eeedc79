import { act, configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createFakeAccountService,
  VERIFY_CODE,
  type FakeAccountService,
} from "../../../../tests/e2e/fake-account-service/server.mjs";
import type { ApiKeyRecord } from "../../lib/account";
import { MAIL_DOMAINS } from "../../lib/email";
import { SHOP_PAGE_URL } from "../../lib/helpers";
import type { AgentConfigs, EnvironmentReport } from "../../lib/host";
import { applyAuthResult, createApiKey, listApiKeys, login } from "../../stores/accountClient";
import { accountDataStore } from "../../stores/accountDataStore";
import { authStore } from "../../stores/authStore";
import { envStore } from "../../stores/envStore";
import { INITIAL_UPDATE_DATA, updateStore } from "../../stores/updateStore";
import type { BridgeHandler, FakeBridge } from "../../test/fakeBridge";
import { installHttpBridge } from "../../test/httpBridge";
import { renderApp } from "../../test/renderApp";
import { makeReport } from "../../test/envReport";

// Every account request makes several bridge round trips to the loopback service;
// a busy machine needs more than the default second.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 15_000 });

function report(...installed: string[]): EnvironmentReport {
  return makeReport(installed);
}

const QUICK_GROUPS = [
  { id: 11, name: "Claude" },
  { id: 12, name: "codex" },
  { id: 13, name: "默认分组" },
];

let service: FakeAccountService;
let serviceUrl = "";
let bridge: FakeBridge;
let alertSpy: ReturnType<typeof vi.spyOn>;
// What the host holds on disk, and how it answers the dashboard's commands.
let configs: AgentConfigs;
let host: Record<string, BridgeHandler>;
const INITIAL_ENV = envStore.getState();

beforeAll(async () => {
  service = createFakeAccountService();
  serviceUrl = `http://127.0.0.1:${await service.listen(0)}`;
});
afterAll(() => service.close());

beforeEach(() => {
  service.reset();
  service.setSwitches({ groups: QUICK_GROUPS });
  authStore.getState().logout();
  accountDataStore.getState().reset();
  envStore.setState({ ...INITIAL_ENV, env: report("node", "npm", "claude"), checked: true }, true);
  updateStore.setState(INITIAL_UPDATE_DATA);
  configs = {};
  host = {
    "plugin:app|version": () => "0.3.1",
    get_agent_configs: () => structuredClone(configs),
    apply_agent_config: (_cmd, { agent, apiKey, model }) => {
      // The host writes "gpt-5.5" for Codex whatever model it is given.
      const written = agent === "codex" ? "gpt-5.5" : (model as string);
      configs[agent as string] = { api_key: apiKey as string, base_url: null, model: written };
      return null;
    },
  };
  bridge = installHttpBridge(serviceUrl, (cmd, payload) => host[cmd]?.(cmd, payload) ?? null);
  alertSpy = vi.spyOn(window, "alert").mockImplementation(() => {});
});

afterEach(() => vi.useRealTimers());

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(byId(id), { target: { value } });
const card = (name: string) => screen.getByRole("article", { name });
const row = (id: string) => document.querySelector(`[data-row="${id}"]`) as HTMLElement;
const rowButton = (id: string, name: string) =>
  within(row(id)).getByRole("button", { name }) as HTMLButtonElement;
const requests = () => service.requests.map((r) => `${r.method} ${r.path}`);

async function signIn(extra: { stats?: Record<string, unknown> } = {}) {
  service.seed({ email: "ann@qq.com", password: "secret-1", balance: 3, ...extra });
  applyAuthResult(await login("ann@qq.com", "secret-1"));
}

/** Creates keys at the service as the signed-in user and returns them in list order. */
async function addKeys(...keys: Array<[name: string, groupId?: number]>): Promise<ApiKeyRecord[]> {
  for (const [name, groupId] of keys) await createApiKey(name, groupId);
  return (await listApiKeys()).items;
}

/** Renders the dashboard signed in and waits until the key rows can be used. */
async function renderSignedIn() {
  const view = renderApp("/");
  await waitFor(() => expect(accountDataStore.getState().groups).not.toBeNull());
  await waitFor(() => expect(accountDataStore.getState().apiKeys).not.toBeNull());
  await waitFor(() => expect(bridge.callsOf("get_agent_configs")).toHaveLength(1));
  await act(async () => {});
  return view;
}

/** Runs pending promise callbacks (the fake bridge answers without timers). */
async function flush() {
  for (let i = 0; i < 10; i++) await act(async () => {});
}

describe("system status", () => {
  it.each([
    ["a failed check", null, "boom", ["检测失败", "待处理"], ["检测失败", "待处理"]],
    ["no report yet", null, null, ["正在检测...", "待处理"], ["正在检测...", "待处理"]],
    [
      "an error beside an old report",
      report("node", "npm", "claude"),
      "install failed",
      ["检测失败", "待处理"],
      ["检测失败", "待处理"],
    ],
    [
      "npm and every agent missing",
      report("node"),
      null,
      ["有 2 个必需项未安装", "待处理"],
      ["未安装任何 Agent", "待处理"],
    ],
    [
      "only an agent that is not the default",
      report("node", "npm", "opencode"),
      null,
      ["必需环境已就绪", "就绪"],
      ["至少一个 Agent 已安装", "就绪"],
    ],
    [
      "base tools missing, Codex installed",
      report("codex"),
      null,
      ["有 2 个必需项未安装", "待处理"],
      ["至少一个 Agent 已安装", "就绪"],
    ],
  ])("%s", (_name, env, error, [envText, envBadge], [agentText, agentBadge]) => {
    envStore.setState({ env, error, checked: true });
    renderApp("/");
    expect(card("开发环境").textContent).toContain(envText);
    expect(card("开发环境").textContent).toContain(envBadge);
    expect(card("Agent配置").textContent).toContain(agentText);
    expect(card("Agent配置").textContent).toContain(agentBadge);
  });

  it("signed out, readiness is at most 2 of 3 and says who is missing", async () => {
    renderApp("/");
    const readiness = card("就绪度");
    expect(within(readiness).getByTestId("readiness").textContent).toBe("2/ 3 项用户未登录");
    expect(within(readiness).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("2");
    expect(within(readiness).getByText("待处理")).toBeTruthy();
    expect(screen.getByText("存在待处理项")).toBeTruthy();
    await act(async () => {});
  });

  it("signed in with everything installed, all three items are ready", async () => {
    await signIn();
    await renderSignedIn();
    expect(within(card("就绪度")).getByTestId("readiness").textContent).toBe("3/ 3 项");
    expect(screen.getAllByText("全部可用")).toHaveLength(2);
  });

  it("the environment card leads to the environment page", async () => {
    const { router } = renderApp("/");
    fireEvent.click(within(card("开发环境")).getByRole("link", { name: "查看详情" }));
    expect(router.state.location.pathname).toBe("/environment");
    await act(async () => {});
  });

  it("asks for the environment check only when none has run", async () => {
    envStore.setState({ ...INITIAL_ENV }, true);
    host.check_environment = () => report("node", "npm", "codex");
    renderApp("/");
    await waitFor(() => expect(card("开发环境").textContent).toContain("必需环境已就绪"));
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
  });
});

describe("update card", () => {
  it("without an update shows the running version; 检测更新 asks the feed and downloads an offer", async () => {
    let offer: unknown = null;
    host["plugin:updater|check"] = () => offer;
    host["plugin:updater|download"] = () => 9;
    renderApp("/");
    const update = card("客户端更新");
    expect(update.textContent).toContain("当前版本 检测中...");
    await waitFor(() => expect(update.textContent).toContain("当前版本 V0.3.1"));
    expect(within(update).getByText("无新版本").dataset.tone).toBe("green");

    offer = { rid: 4, currentVersion: "0.3.1", version: "0.3.2", rawJson: {} };
    fireEvent.click(within(update).getByRole("button", { name: "检测更新" }));
    await waitFor(() => expect(update.textContent).toContain("最新版本 V0.3.2"));
    const install = await within(update).findByRole("button", { name: "立即重启更新" });
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(1);
    expect((install as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps 检测中... when the version cannot be read", async () => {
    host["plugin:app|version"] = () => {
      throw new Error("no version");
    };
    renderApp("/");
    await waitFor(() => expect(bridge.callsOf("plugin:app|version")).toHaveLength(1));
    await act(async () => {});
    expect(card("客户端更新").textContent).toContain("当前版本 检测中...");
  });
});

describe("inline sign-in panel", () => {
  it("stands in for the account when a token is held without a user", async () => {
    authStore.getState().setAuth("t", "r");
    renderApp("/");
    expect(byId("dashboard-vantrel-email")).toBeTruthy();
    expect(screen.queryByRole("article", { name: "账户信息" })).toBeNull();
    await act(async () => {});
    expect(service.requests).toHaveLength(0);
  });

  it("signs in on the page and shows the account", async () => {
    service.seed({ email: "ann@qq.com", password: "secret-1", balance: 3 });
    const { router } = renderApp("/");
    type("dashboard-vantrel-email", "ann@qq.com");
    type("dashboard-vantrel-password", "secret-1");
    fireEvent.submit(byId("dashboard-vantrel-password").form!);
    expect(await screen.findByRole("article", { name: "账户信息" })).toBeTruthy();
    expect(router.state.location.pathname).toBe("/");
    expect(authStore.getState().user).toMatchObject({ email: "ann@qq.com" });
    await waitFor(() => expect(within(card("账户信息")).getByText("ann@qq.com")).toBeTruthy());
    await waitFor(() => expect(requests()).toContain("GET /groups/available"));
    expect(service.requests[0]).toMatchObject({
      path: "/auth/login",
      body: { email: "ann@qq.com", password: "secret-1" },
    });
  });

  it("a refused sign-in alerts, shows the text and keeps the fields", async () => {
    renderApp("/");
    type("dashboard-vantrel-email", "ann@qq.com");
    type("dashboard-vantrel-password", "wrong");
    fireEvent.submit(byId("dashboard-vantrel-password").form!);
    expect(await screen.findByText("邮箱或密码错误")).toBeTruthy();
    expect(String(alertSpy.mock.calls[0]?.[0])).toMatch(/^登录失败\n\nmessage: 邮箱或密码错误/);
    expect(byId("dashboard-vantrel-password").value).toBe("wrong");
    expect(authStore.getState().token).toBeNull();
  });

  it("switching modes clears the error and keeps what was typed", async () => {
    renderApp("/");
    type("dashboard-vantrel-email", "ann@qq.com");
    fireEvent.click(screen.getByRole("button", { name: "注册", pressed: false }));
    type("dashboard-vantrel-email-name", "neo");
    type("dashboard-vantrel-password", "secret-1");
    type("dashboard-vantrel-confirm-password", "secret-2");
    type("dashboard-vantrel-verification-code", "123456");
    fireEvent.submit(byId("dashboard-vantrel-password").form!);
    expect(screen.getByText("两次输入的密码不一致")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "登录", pressed: false }));
    expect(screen.queryByText("两次输入的密码不一致")).toBeNull();
    expect(byId("dashboard-vantrel-email").value).toBe("ann@qq.com");
    expect(byId("dashboard-vantrel-password").value).toBe("secret-1");
    fireEvent.click(screen.getByRole("button", { name: "注册", pressed: false }));
    expect(byId("dashboard-vantrel-email-name").value).toBe("neo");
    expect(byId("dashboard-vantrel-confirm-password").value).toBe("secret-2");
    expect(service.requests).toHaveLength(0);
  });

  it.each([
    ["different passwords", ["secret-1", "secret-2", "123456"], "两次输入的密码不一致"],
    ["a code of blanks", ["secret-1", "secret-1", "   "], "请输入邮箱验证码"],
  ])("registration with %s stops before any request", (_name, [pw, confirm, code], text) => {
    renderApp("/");
    fireEvent.click(screen.getByRole("button", { name: "注册", pressed: false }));
    type("dashboard-vantrel-email-name", "neo");
    type("dashboard-vantrel-password", pw!);
    type("dashboard-vantrel-confirm-password", confirm!);
    type("dashboard-vantrel-verification-code", code!);
    fireEvent.submit(byId("dashboard-vantrel-password").form!);
    expect(screen.getByText(text)).toBeTruthy();
    expect(service.requests).toHaveLength(0);
  });

  it("sends a code, counts down from 60 and registers into the account area", async () => {
    service.setSwitches({ countdown: null });
    renderApp("/");
    fireEvent.click(screen.getByRole("button", { name: "注册", pressed: false }));
    const second = MAIL_DOMAINS[1]!;
    type("dashboard-vantrel-email-name", "Neo" + second.toUpperCase());
    expect(byId("dashboard-vantrel-email-domain").value).toBe(second);
    const send = byId("dashboard-vantrel-send-code");
    fireEvent.click(send);
    await waitFor(() => expect(send.textContent).toBe("60s 后重发"));
    expect(send.disabled).toBe(true);
    expect(screen.getByText("验证码已发送，请查看邮箱")).toBeTruthy();

    type("dashboard-vantrel-verification-code", " " + VERIFY_CODE + "7");
    expect(byId("dashboard-vantrel-verification-code").value).toBe(VERIFY_CODE);
    type("dashboard-vantrel-password", "secret-1");
    type("dashboard-vantrel-confirm-password", "secret-1");
    type("dashboard-vantrel-invite-code", "  ");
    fireEvent.click(screen.getByRole("button", { name: "注册并登录" }));
    expect(await screen.findByRole("article", { name: "账户信息" })).toBeTruthy();
    const registered = service.requests.find((r) => r.path === "/auth/register");
    expect(registered?.body).toEqual({
      email: "Neo" + second,
      password: "secret-1",
      username: "Neo",
      verify_code: VERIFY_CODE,
    });
    await waitFor(() => expect(requests()).toContain("GET /user/aff"));
  });

  it("a sign-in empties the secrets; after signing out the panel shows them empty", async () => {
    service.seed({ email: "ann@qq.com", password: "secret-1" });
    renderApp("/");
    fireEvent.click(screen.getByRole("button", { name: "注册", pressed: false }));
    type("dashboard-vantrel-email-name", "neo");
    fireEvent.click(byId("dashboard-vantrel-send-code"));
    await screen.findByText("验证码已发送，请查看邮箱");
    type("dashboard-vantrel-verification-code", VERIFY_CODE);
    type("dashboard-vantrel-confirm-password", "secret-1");
    type("dashboard-vantrel-invite-code", "AFF1");
    fireEvent.click(screen.getByRole("button", { name: "登录", pressed: false }));
    type("dashboard-vantrel-email", "ann@qq.com");
    type("dashboard-vantrel-password", "secret-1");
    fireEvent.submit(byId("dashboard-vantrel-password").form!);

    fireEvent.click(await screen.findByRole("button", { name: "退出登录" }));
    expect(authStore.getState().token).toBeNull();
    expect(byId("dashboard-vantrel-email").value).toBe("ann@qq.com");
    expect(byId("dashboard-vantrel-password").value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "注册", pressed: false }));
    expect(byId("dashboard-vantrel-email-name").value).toBe("neo");
    expect(byId("dashboard-vantrel-verification-code").value).toBe("");
    expect(byId("dashboard-vantrel-confirm-password").value).toBe("");
    expect(byId("dashboard-vantrel-invite-code").value).toBe("");
    expect(screen.queryByText("验证码已发送，请查看邮箱")).toBeNull();
    await act(async () => {});
  });
});

describe("account area", () => {
  it("shows the account, the invite code and today's usage", async () => {
    await signIn({
      stats: { today_requests: 12345, today_tokens: 9876543, today_actual_cost: 1.23456 },
    });
    await renderSignedIn();
    const info = card("账户信息");
    await waitFor(() => expect(info.textContent).toContain("AFF"));
    expect(info.textContent).toContain("ann@qq.com");
    expect(info.textContent).toContain("余额$3.00");
    expect(info.textContent).toContain("并发3");
    expect(info.textContent).toContain("累计充值$3.00");
    expect(within(info).getByText("active")).toBeTruthy();
    const usage = card("今日用量");
    await waitFor(() => expect(usage.textContent).toContain((12345).toLocaleString()));
    expect(usage.textContent).toContain((9876543).toLocaleString());
    expect(usage.textContent).toContain("今日费用$1.2346");
    expect(usage.textContent).toContain("总费用$0.0000");
    expect(card("充值").textContent).toContain("余额 $3.00");
    expect(card("管理 Key").textContent).toContain("0/0 可用");
  });

  it("a failed account load shows the store's error above the cards", async () => {
    await signIn();
    service.setSwitches({ failCode: { "/user/aff": { code: 5001, message: "邀请服务不可用" } } });
    await renderSignedIn();
    expect((await screen.findByRole("alert")).textContent).toBe("ApiError: 邀请服务不可用");
    expect(card("账户信息").textContent).toContain("ann@qq.com");
    expect(
      (within(card("账户信息")).getByRole("button", { name: "复制" }) as HTMLButtonElement)
        .disabled,
    ).toBe(true);
  });

  it("counts active keys from the statistics while the keys are not loaded", async () => {
    await signIn();
    accountDataStore.setState({
      apiKeys: null,
      keysChecked: true,
      groups: null,
      groupsChecked: true,
      apiKeyTotal: 4,
      stats: { active_api_keys: 3 },
      statsChecked: true,
    });
    renderApp("/");
    expect(card("管理 Key").textContent).toContain("3/4 可用");
    // Without loaded lists no row can create a key.
    for (const id of ["claude", "codex", "image"]) {
      expect(rowButton(id, "创建 Key").disabled).toBe(true);
    }
    await act(async () => {});
  });

  it("counts only loaded keys whose status is active", async () => {
    await signIn();
    accountDataStore.setState({
      apiKeys: [
        { id: 1, name: "a", key: "sk-a", status: "active" },
        { id: 2, name: "b", key: "sk-b", status: "disabled" },
      ],
      keysChecked: true,
      apiKeyTotal: 2,
      stats: { active_api_keys: 9 },
      statsChecked: true,
    });
    renderApp("/");
    expect(card("管理 Key").textContent).toContain("1/2 可用");
    await act(async () => {});
  });

  it("redeems a trimmed code, empties the field and stores the new balance", async () => {
    await signIn();
    await renderSignedIn();
    const topUp = card("充值");
    const input = within(topUp).getByPlaceholderText("输入兑换码") as HTMLInputElement;
    const redeem = within(topUp).getByRole("button", { name: "兑换" }) as HTMLButtonElement;
    fireEvent.change(input, { target: { value: "   " } });
    expect(redeem.disabled).toBe(true);
    fireEvent.change(input, { target: { value: " WELCOME10 " } });
    fireEvent.click(redeem);
    expect(redeem.textContent).toBe("兑换中...");
    expect(await within(topUp).findByText("兑换成功，余额增加 $10.00")).toBeTruthy();
    expect(input.value).toBe("");
    await waitFor(() => expect(authStore.getState().user?.balance).toBe(13));
    expect(topUp.textContent).toContain("余额 $13.00");
    expect(service.requests.find((r) => r.path === "/redeem")?.body).toEqual({ code: "WELCOME10" });
    const after = requests().slice(requests().indexOf("POST /redeem") + 1);
    expect(after).toEqual(["GET /user/profile", "GET /user/aff", "GET /usage/dashboard/stats"]);
  });

  it("a refused code shows the service's text in red and stays in the field", async () => {
    await signIn();
    await renderSignedIn();
    const topUp = card("充值");
    const input = within(topUp).getByPlaceholderText("输入兑换码") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "NOPE" } });
    fireEvent.click(within(topUp).getByRole("button", { name: "兑换" }));
    const line = await within(topUp).findByText("兑换码无效或已使用");
    expect(line.className).toContain("text-red-600");
    expect(input.value).toBe("NOPE");
  });

  it("buy opens the shop page in the system browser", async () => {
    await signIn();
    await renderSignedIn();
    fireEvent.click(within(card("充值")).getByRole("button", { name: "购买" }));
    await waitFor(() => expect(bridge.callsOf("plugin:shell|open")).toHaveLength(1));
    expect(bridge.callsOf("plugin:shell|open")[0]?.payload).toEqual({ path: SHOP_PAGE_URL });
  });

  it("refresh reloads the keys first, then the rest together, and stores the profile", async () => {
    await signIn();
    const [key] = await addKeys(["claude", 11]);
    await renderSignedIn();
    service.requests.length = 0;
    const button = within(card("今日用量")).getByRole("button", {
      name: "刷新",
    }) as HTMLButtonElement;
    fireEvent.click(button);
    expect(button.textContent).toBe("刷新中");
    expect(button.disabled).toBe(true);
    await waitFor(() => expect(button.textContent).toBe("刷新"));
    expect(requests()[0]).toBe("GET /keys");
    expect([...requests().slice(1)].sort()).toEqual(
      ["GET /user/profile", "GET /user/aff", "GET /usage/dashboard/stats", "GET /v1/models"].sort(),
    );
    expect(service.requests.find((r) => r.path === "/v1/models")?.authorization).toBe(
      "Bearer " + key!.key,
    );
    expect(authStore.getState().user).toMatchObject({ email: "ann@qq.com", concurrency: 3 });
  });

  it("sign-out shows the inline panel", async () => {
    await signIn();
    await renderSignedIn();
    fireEvent.click(screen.getByRole("button", { name: "退出登录" }));
    expect(authStore.getState().token).toBeNull();
    expect(byId("dashboard-vantrel-email")).toBeTruthy();
    expect(screen.queryByRole("article", { name: "管理 Key" })).toBeNull();
  });
});

describe("quick keys", () => {
  it("rows find their groups; Image has none and cannot create", async () => {
    await signIn();
    await renderSignedIn();
    expect(row("claude").textContent).toContain("分组 Claude");
    expect(row("codex").textContent).toContain("分组 codex");
    expect(row("image").textContent).toContain("缺少分组");
    expect(row("image").textContent).toContain("未创建");
    expect(rowButton("image", "创建 Key").disabled).toBe(true);
    expect(rowButton("claude", "创建 Key").disabled).toBe(false);
    expect(within(row("image")).queryByRole("button", { name: "使用 Key" })).toBeNull();
    for (const name of ["使用 Key", "复制 Key", "删除 Key"]) {
      expect(rowButton("claude", name).disabled).toBe(true);
    }
  });

  it("creates the row's key in its group and reloads keys, models and statistics", async () => {
    await signIn();
    await renderSignedIn();
    service.requests.length = 0;
    fireEvent.click(rowButton("claude", "创建 Key"));
    expect(rowButton("claude", "创建中...").disabled).toBe(true);
    expect(rowButton("codex", "创建 Key").disabled).toBe(true);
    expect(await within(card("管理 Key")).findByText("claude Key 已创建")).toBeTruthy();
    expect(service.requests[0]).toMatchObject({
      method: "POST",
      path: "/keys",
      body: { name: "claude", group_id: 11 },
    });
    expect(requests().slice(1)).toEqual([
      "GET /keys",
      "GET /v1/models",
      "GET /usage/dashboard/stats",
    ]);
    expect(rowButton("claude", "已创建").disabled).toBe(true);
    expect(row("claude").textContent).toContain("模型 claude-opus-4-7");
    expect(within(row("claude")).getByText("未配置")).toBeTruthy();
    expect(card("管理 Key").textContent).toContain("1/1 可用");
    expect(rowButton("codex", "创建 Key").disabled).toBe(false);
  });

  it("a refused creation shows the service's text and clears the mark", async () => {
    await signIn();
    await renderSignedIn();
    service.setSwitches({ failCode: { "/keys": { code: 4012, message: "Key 数量已达上限" } } });
    fireEvent.click(rowButton("codex", "创建 Key"));
    const line = await within(card("管理 Key")).findByText("Key 数量已达上限");
    expect(line.className).toContain("text-red-600");
    expect(rowButton("codex", "创建 Key").disabled).toBe(false);
  });

  it("a key named after the row or in the row's group is the row's key", async () => {
    await signIn();
    await addKeys(["other"], [" Claude ", 13], ["work", 12]);
    await renderSignedIn();
    expect(rowButton("claude", "已创建").disabled).toBe(true);
    expect(rowButton("codex", "已创建").disabled).toBe(true);
    expect(rowButton("image", "创建 Key").disabled).toBe(true);
    expect(card("管理 Key").textContent).toContain("3/3 可用");
  });

  it("reads 读取中 until the agents' configurations have arrived", async () => {
    let answer: (value: AgentConfigs) => void = () => {};
    host.get_agent_configs = () => new Promise<AgentConfigs>((resolve) => (answer = resolve));
    await signIn();
    await addKeys(["claude", 11]);
    renderApp("/");
    await waitFor(() => expect(within(row("claude")).getByText("读取中")).toBeTruthy());
    await act(async () => answer({ claude: { api_key: "sk-other", base_url: null, model: null } }));
    expect(within(row("claude")).getByText("配置不一致")).toBeTruthy();
  });

  it.each<[string, BridgeHandler]>([
    [
      "a failed read",
      () => {
        throw new Error("读取配置文件失败: denied");
      },
    ],
    ["a reply that is no object", () => "claude"],
    ["an entry that is no object", () => ({ claude: "sk-1" })],
  ])("an unreadable configuration reads as 未配置: %s", async (_name, answer) => {
    host.get_agent_configs = answer;
    await signIn();
    await addKeys(["claude", 11]);
    await renderSignedIn();
    expect(within(row("claude")).getByText("未配置")).toBeTruthy();
  });

  it("using a key applies it with the row's model, reads it back and marks it used", async () => {
    await signIn();
    const [claude, codex] = await addKeys(["claude", 11], ["codex", 12]);
    await renderSignedIn();
    expect(within(row("claude")).getByText("未配置")).toBeTruthy();

    fireEvent.click(rowButton("claude", "使用 Key"));
    expect(rowButton("claude", "配置中...").disabled).toBe(true);
    expect(
      await within(card("管理 Key")).findByText("Claude 已使用 claude，模型 claude-opus-4-7"),
    ).toBeTruthy();
    expect(bridge.callsOf("apply_agent_config")[0]?.payload).toEqual({
      agent: "claude",
      apiKey: claude!.key,
      model: "claude-opus-4-7",
    });
    expect(bridge.callsOf("get_agent_configs")).toHaveLength(2);
    expect(within(row("claude")).getByText("已配置")).toBeTruthy();
    expect(rowButton("claude", "已使用").className).toContain("bg-[#24b36b]");

    fireEvent.click(rowButton("codex", "使用 Key"));
    expect(
      await within(card("管理 Key")).findByText("Codex 已使用 codex，模型 gpt-5.5"),
    ).toBeTruthy();
    expect(bridge.callsOf("apply_agent_config")[1]?.payload).toEqual({
      agent: "codex",
      apiKey: codex!.key,
      model: "gpt-5.5",
    });
    expect(within(row("codex")).getByText("已配置")).toBeTruthy();
    // Only the key applied last shows as used.
    expect(rowButton("codex", "已使用")).toBeTruthy();
    expect(rowButton("claude", "使用 Key")).toBeTruthy();
  });

  it("the used mark does not survive leaving the page", async () => {
    await signIn();
    await addKeys(["claude", 11]);
    const { router } = await renderSignedIn();
    fireEvent.click(rowButton("claude", "使用 Key"));
    await waitFor(() => expect(rowButton("claude", "已使用")).toBeTruthy());
    await act(() => router.navigate("/skills"));
    await act(() => router.navigate("/"));
    await waitFor(() => expect(within(row("claude")).getByText("已配置")).toBeTruthy());
    expect(rowButton("claude", "使用 Key")).toBeTruthy();
  });

  it("a failed apply shows the host's text unchanged, reads nothing back and clears after 4000 ms", async () => {
    host.apply_agent_config = () => {
      throw "写入配置文件失败: No space left on device";
    };
    await signIn();
    await addKeys(["claude", 11]);
    await renderSignedIn();
    vi.useFakeTimers();
    fireEvent.click(rowButton("claude", "使用 Key"));
    await flush();
    const line = within(card("管理 Key")).getByText("写入配置文件失败: No space left on device");
    expect(line.className).toContain("text-red-600");
    expect(bridge.callsOf("get_agent_configs")).toHaveLength(1);
    expect(rowButton("claude", "使用 Key").disabled).toBe(false);
    act(() => vi.advanceTimersByTime(3999));
    expect(within(card("管理 Key")).queryByRole("status")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(within(card("管理 Key")).queryByRole("status")).toBeNull();
  });

  it("copies the key and reads 已复制 for 2000 ms; a failed copy changes nothing", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await signIn();
    const [key] = await addKeys(["image", 13]);
    await renderSignedIn();
    vi.useFakeTimers();
    fireEvent.click(rowButton("image", "复制 Key"));
    await flush();
    expect(writeText).toHaveBeenCalledWith(key!.key);
    expect(rowButton("image", "已复制").className).toContain("bg-amber-500");
    act(() => vi.advanceTimersByTime(1999));
    expect(rowButton("image", "已复制")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(rowButton("image", "复制 Key")).toBeTruthy();

    writeText.mockRejectedValue(new Error("denied"));
    fireEvent.click(rowButton("image", "复制 Key"));
    await flush();
    expect(rowButton("image", "复制 Key")).toBeTruthy();
  });

  it("copies the invite code", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    service.seed({ email: "ann@qq.com", password: "secret-1", aff_code: "INV-42" });
    applyAuthResult(await login("ann@qq.com", "secret-1"));
    await renderSignedIn();
    const info = card("账户信息");
    await waitFor(() => expect(info.textContent).toContain("INV-42"));
    fireEvent.click(within(info).getByRole("button", { name: "复制" }));
    await waitFor(() => expect(within(info).getByRole("button", { name: "已复制" })).toBeTruthy());
    expect(writeText).toHaveBeenCalledWith("INV-42");
  });

  it("deletes without asking and reloads the lists", async () => {
    const confirmSpy = vi.spyOn(window, "confirm");
    await signIn();
    const [key] = await addKeys(["codex", 12]);
    await renderSignedIn();
    service.requests.length = 0;
    fireEvent.click(rowButton("codex", "删除 Key"));
    expect(rowButton("codex", "删除中...").disabled).toBe(true);
    expect(await within(card("管理 Key")).findByText("Key 已删除")).toBeTruthy();
    expect(confirmSpy).not.toHaveBeenCalled();
    expect(requests()).toEqual([
      `DELETE /keys/${key!.id}`,
      "GET /keys",
      "GET /usage/dashboard/stats",
    ]);
    expect(within(row("codex")).getAllByText("未创建")).toHaveLength(2);
    expect(rowButton("codex", "创建 Key").disabled).toBe(false);
  });
});
