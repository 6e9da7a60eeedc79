import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createFakeAccountService,
  VERIFY_CODE,
  type FakeAccountService,
} from "../../../../tests/e2e/fake-account-service/server.mjs";
import { MAIL_DOMAINS } from "../../lib/email";
import { applyAuthResult, login } from "../../stores/accountClient";
import { accountDataStore } from "../../stores/accountDataStore";
import { authStore } from "../../stores/authStore";
import { installHttpBridge } from "../../test/httpBridge";
import { renderApp } from "../../test/renderApp";
import { maskApiKey } from "./ApiKeysView";

let service: FakeAccountService;
let serviceUrl = "";
let alertSpy: ReturnType<typeof vi.spyOn>;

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
  alertSpy = vi.spyOn(window, "alert").mockImplementation(() => {});
});

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(byId(id), { target: { value } });
const posts = (path: string) => service.requests.filter((r) => r.path === path);

async function signIn(email: string, balance = 3) {
  service.seed({ email, password: "secret-1", balance });
  applyAuthResult(await login(email, "secret-1"));
}

describe("sign-in page", () => {
  it("signs in and goes to the account page", async () => {
    service.seed({ email: "ann@qq.com", password: "secret-1", balance: 3 });
    const { router } = renderApp("/vantrel");
    type("vantrel-login-email", "ann@qq.com");
    type("vantrel-login-password", "secret-1");
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/vantrel/account"));
    expect(authStore.getState().user).toMatchObject({ email: "ann@qq.com" });
    expect(await screen.findByText("$3.00")).toBeTruthy();
    expect(screen.getByRole("link", { name: "API Key" })).toBeTruthy();
  });

  it("a refused sign-in alerts, shows the service's text and stays signed out", async () => {
    renderApp("/vantrel");
    type("vantrel-login-email", "ann@qq.com");
    type("vantrel-login-password", "wrong");
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    expect(await screen.findByText("邮箱或密码错误")).toBeTruthy();
    expect(String(alertSpy.mock.calls[0]?.[0])).toMatch(
      /^登录失败\n\nmessage: 邮箱或密码错误\nname: ApiError\nstatus: 401\ncode: 401/,
    );
    expect(authStore.getState().token).toBeNull();
    expect(byId("vantrel-login-password").value).toBe("wrong");
  });

  it.each(["/vantrel", "/vantrel/register"])(
    "%s with a token goes straight to the account page",
    async (path) => {
      authStore.getState().setAuth("t", "r");
      const { router } = renderApp(path);
      await waitFor(() => expect(router.state.location.pathname).toBe("/vantrel/account"));
      expect(router.state.historyAction).toBe("REPLACE");
      expect(byId("vantrel-login-email")).toBeNull();
    },
  );
});

describe("registration page", () => {
  it("splits pasted addresses and keeps blanks and '@' out of the local part", () => {
    renderApp("/vantrel/register");
    const second = MAIL_DOMAINS[1]!;
    type("vantrel-register-email-name", "Ann" + second.toUpperCase());
    expect(byId("vantrel-register-email-name").value).toBe("Ann");
    expect(byId("vantrel-register-email-domain").value).toBe(second);

    type("vantrel-register-email-name", "bob@example.org");
    expect(byId("vantrel-register-email-name").value).toBe("bob");
    expect(byId("vantrel-register-email-domain").value).toBe(second);

    type("vantrel-register-email-name", "");
    for (const key of ["a", " ", "b"]) {
      type("vantrel-register-email-name", byId("vantrel-register-email-name").value + key);
    }
    expect(byId("vantrel-register-email-name").value).toBe("ab");
    type("vantrel-register-email-name", "ab@");
    expect(byId("vantrel-register-email-name").value).toBe("ab");
  });

  it("keeps the code trimmed and at most six characters", () => {
    renderApp("/vantrel/register");
    type("vantrel-register-verification-code", " 1234567 ");
    expect(byId("vantrel-register-verification-code").value).toBe("123456");
  });

  it("sending a code without a countdown in the answer counts down from 60", async () => {
    service.setSwitches({ countdown: null });
    renderApp("/vantrel/register");
    const button = byId("vantrel-register-send-code");
    expect(button.disabled).toBe(true);
    type("vantrel-register-email-name", "neo");
    expect(button.textContent).toBe("发送验证码");
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toBe("60s 后重发"));
    expect(button.disabled).toBe(true);
    expect(screen.getByText("验证码已发送，请查看邮箱")).toBeTruthy();
    expect(posts("/auth/send-verify-code")[0]?.body).toEqual({ email: "neo" + MAIL_DOMAINS[0] });
    await waitFor(() => expect(button.textContent).toBe("59s 后重发"), { timeout: 2500 });
  });

  it("a failed code request alerts and leaves the button usable", async () => {
    service.setSwitches({
      failCode: { "/auth/send-verify-code": { code: 429, message: "发送过于频繁" } },
    });
    renderApp("/vantrel/register");
    type("vantrel-register-email-name", "neo");
    fireEvent.click(byId("vantrel-register-send-code"));
    expect(await screen.findByText("发送过于频繁")).toBeTruthy();
    expect(String(alertSpy.mock.calls[0]?.[0])).toMatch(/^发送验证码失败\n\nmessage: 发送过于频繁/);
    expect(byId("vantrel-register-send-code").disabled).toBe(false);
  });

  function fill(password: string, confirm: string, code: string, invite = "") {
    type("vantrel-register-email-name", "neo");
    type("vantrel-register-password", password);
    type("vantrel-register-confirm-password", confirm);
    type("vantrel-register-verification-code", code);
    type("vantrel-register-invite-code", invite);
  }

  it.each([
    ["different passwords", ["secret-1", "secret-2", "123456"], "两次输入的密码不一致"],
    ["no code", ["secret-1", "secret-1", "   "], "请输入邮箱验证码"],
  ])("%s stops before any request", (_name, [password, confirm, code], message) => {
    renderApp("/vantrel/register");
    fill(password!, confirm!, code!);
    fireEvent.submit(byId("vantrel-register-password").form!);
    expect(screen.getByText(message)).toBeTruthy();
    expect(service.requests).toHaveLength(0);
  });

  it("registers with the composed address and signs the user in", async () => {
    renderApp("/vantrel/register");
    type("vantrel-register-email-name", "neo");
    fireEvent.click(byId("vantrel-register-send-code"));
    await screen.findByText("验证码已发送，请查看邮箱");
    fill("secret-1", "secret-1", VERIFY_CODE, "   ");
    fireEvent.click(screen.getByRole("button", { name: "注册" }));
    await waitFor(() => expect(authStore.getState().token).not.toBeNull());
    expect(posts("/auth/register")[0]?.body).toEqual({
      email: "neo" + MAIL_DOMAINS[0],
      password: "secret-1",
      username: "neo",
      verify_code: VERIFY_CODE,
    });
    expect(await screen.findByText("neo" + MAIL_DOMAINS[0])).toBeTruthy();
  });

  it("a refused registration alerts and keeps the fields", async () => {
    renderApp("/vantrel/register");
    fill("secret-1", "secret-1", "000000");
    fireEvent.click(screen.getByRole("button", { name: "注册" }));
    expect(await screen.findByText("验证码错误")).toBeTruthy();
    expect(String(alertSpy.mock.calls[0]?.[0])).toMatch(/^注册失败\n\nmessage: 验证码错误/);
    expect(byId("vantrel-register-verification-code").value).toBe("000000");
  });
});

describe("account layout", () => {
  it("signing out replaces the entry with /vantrel and shows the sign-in tabs", async () => {
    await signIn("ann@qq.com");
    const { router } = renderApp("/vantrel/keys");
    fireEvent.click(screen.getByRole("button", { name: "退出登录" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/vantrel"));
    expect(router.state.historyAction).toBe("REPLACE");
    expect(screen.getByRole("link", { name: "注册" })).toBeTruthy();
    expect(authStore.getState().token).toBeNull();
  });

  it("after signing out and in as another user, the first user's data never shows", async () => {
    await signIn("ann@qq.com", 11);
    service.seed({ email: "bob@qq.com", password: "secret-2", balance: 22 });
    const { router } = renderApp("/vantrel/account");
    expect(await screen.findByText("$11.00")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "退出登录" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/vantrel"));
    type("vantrel-login-email", "bob@qq.com");
    type("vantrel-login-password", "secret-2");
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/vantrel/account"));
    expect(await screen.findByText("$22.00")).toBeTruthy();
    expect(screen.queryByText("$11.00")).toBeNull();
    expect(screen.queryByText("ann@qq.com")).toBeNull();
  });
});

describe("account page", () => {
  it("redeems the trimmed code, empties the field and updates the stored balance", async () => {
    await signIn("ann@qq.com", 3);
    renderApp("/vantrel/account");
    await screen.findByText("$3.00");
    const field = screen.getByPlaceholderText("输入兑换码") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "  WELCOME10 " } });
    fireEvent.click(screen.getByRole("button", { name: "兑换" }));
    expect(await screen.findByText("兑换成功，余额增加 $10.00")).toBeTruthy();
    expect(posts("/redeem")[0]?.body).toEqual({ code: "WELCOME10" });
    expect(field.value).toBe("");
    await waitFor(() => expect(authStore.getState().user?.balance).toBe(13));
    expect(screen.getByText("$13.00")).toBeTruthy();
  });

  it("a refused code keeps the field and shows the text in red", async () => {
    await signIn("ann@qq.com");
    renderApp("/vantrel/account");
    const field = screen.getByPlaceholderText("输入兑换码") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "NOPE" } });
    fireEvent.click(screen.getByRole("button", { name: "兑换" }));
    const line = await screen.findByText("兑换码无效或已使用");
    expect(line.className).toContain("text-red-600");
    expect(field.value).toBe("NOPE");
  });

  it("shows non-numeric amounts as zero", async () => {
    service.seed({
      email: "odd@qq.com",
      password: "secret-1",
      balance: "lots",
      stats: {
        today_requests: 5,
        today_tokens: "many",
        today_actual_cost: null,
        total_actual_cost: "1.5",
      },
    });
    applyAuthResult(await login("odd@qq.com", "secret-1"));
    renderApp("/vantrel/account");
    expect(await screen.findByText("今日 Token")).toBeTruthy();
    expect(screen.getByText("$0.00")).toBeTruthy();
    expect(screen.getByText("$0.0000")).toBeTruthy();
    expect(screen.getByText("$1.5000")).toBeTruthy();
    expect(screen.getByText("5")).toBeTruthy();
  });
});

describe("keys page", () => {
  it.each([
    ["abcdefg", "abcdefg"],
    ["abcdefgh", "abcdefgh"],
    ["sk-abcdefghijklmnopq", "sk-a...nopq"],
  ])("maskApiKey(%s) = %s", (key, masked) => {
    expect(maskApiKey(key)).toBe(masked);
  });

  it("asks for a group before sending anything", async () => {
    await signIn("ann@qq.com");
    renderApp("/vantrel/keys");
    await screen.findByText("暂无 API Key");
    fireEvent.change(screen.getByPlaceholderText("Key 名称"), { target: { value: "work" } });
    fireEvent.click(screen.getByRole("button", { name: "创建" }));
    expect(screen.getByText("请选择分组")).toBeTruthy();
    expect(posts("/keys").filter((r) => r.method === "POST")).toHaveLength(0);
  });

  it("creates a key in a group, lists it masked with its group, and deletes it", async () => {
    await signIn("ann@qq.com");
    renderApp("/vantrel/keys");
    await screen.findByRole("option", { name: "Claude 专线" });
    fireEvent.change(screen.getByPlaceholderText("Key 名称"), { target: { value: "  work " } });
    fireEvent.change(byId("vantrel-key-group"), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "创建" }));
    expect(await screen.findByText("work")).toBeTruthy();
    expect(posts("/keys").find((r) => r.method === "POST")?.body).toEqual({
      name: "work",
      group_id: 2,
    });
    expect(screen.getByText("Key 列表（1）")).toBeTruthy();
    const row = document.querySelector("li[data-key-id]")!;
    expect(row.textContent).toContain("Claude 专线");
    expect(row.textContent).toMatch(/sk-[0-9a-f]\.\.\.[0-9a-f]{4}/);
    expect((screen.getByPlaceholderText("Key 名称") as HTMLInputElement).value).toBe("");

    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(await screen.findByText("暂无 API Key")).toBeTruthy();
  });

  it("names an unknown group by its id and shows no badge without a group", () => {
    accountDataStore.setState({
      apiKeys: [
        { id: 1, name: "seven", key: "abcdefg", status: "active", group_id: 7 },
        { id: 2, name: "none", key: "sk-0123456789abcdef", status: "disabled" },
      ],
      apiKeyTotal: 2,
      groups: [{ id: 1, name: "默认分组" }],
      keysChecked: true,
      groupsChecked: true,
    });
    renderApp("/vantrel/keys");
    const rows = [...document.querySelectorAll("li[data-key-id]")].map((li) => li.textContent);
    expect(rows[0]).toBe("seven分组 7abcdefg复制删除");
    expect(rows[1]).toBe("nonesk-0...cdef复制删除");
  });
});

describe("models page", () => {
  it("counts active keys and their models, and tells empty and pending lists apart", () => {
    const entry = (n: string) => ({ name: n, display_name: "" });
    accountDataStore.setState({
      apiKeys: [
        { id: 1, name: "one", key: "sk-one-0000000", status: "active" },
        { id: 2, name: "two", key: "sk-two-0000000", status: "active" },
        { id: 3, name: "off", key: "sk-off-0000000", status: "disabled" },
        { id: 4, name: "new", key: "sk-new-0000000", status: "active" },
      ],
      modelsByKey: { "1": [entry("a"), entry("b"), entry("c")], "2": [] },
      keysChecked: true,
      modelsByKeyChecked: true,
    });
    renderApp("/vantrel/models");
    expect(screen.getByText("3 个 Key / 3 个模型")).toBeTruthy();
    const sections = [...document.querySelectorAll("section[data-key-id]")];
    expect(sections.map((s) => s.getAttribute("data-key-id"))).toEqual(["1", "2", "4"]);
    expect(sections[0]!.textContent).toContain("sk-one-0...");
    expect(sections[0]!.textContent).toContain("3 个模型");
    expect(sections[1]!.textContent).toContain("该 Key 暂无可用模型");
    expect(sections[2]!.textContent).toContain("缓存中");
    expect(sections[2]!.textContent).toContain("正在缓存该 Key 的模型...");
  });

  it("loads the models of every active key from the service", async () => {
    await signIn("ann@qq.com");
    const { createApiKey } = await import("../../stores/accountClient");
    await createApiKey("one", 1);
    renderApp("/vantrel/models");
    expect(await screen.findByText("1 个 Key / 2 个模型")).toBeTruthy();
    expect(screen.getByText("GPT-5.5")).toBeTruthy();
  });
});
