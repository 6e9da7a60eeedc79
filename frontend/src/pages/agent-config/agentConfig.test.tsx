import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createFakeAccountService,
  type FakeAccountService,
} from "../../../../tests/e2e/fake-account-service/server.mjs";
import type { ApiKeyRecord } from "../../lib/account";
import type { EnvironmentReport } from "../../lib/host";
import { applyAuthResult, createApiKey, login } from "../../stores/accountClient";
import { accountDataStore } from "../../stores/accountDataStore";
import { authStore } from "../../stores/authStore";
import { envStore } from "../../stores/envStore";
import { installFakeBridge, type BridgeHandler } from "../../test/fakeBridge";
import { installHttpBridge } from "../../test/httpBridge";
import { renderApp } from "../../test/renderApp";

const INITIAL_ENV = envStore.getState();

function makeReport(installed: string[]): EnvironmentReport {
  const names = ["git", "git_bash", "node", "npm", "pnpm", "python", "pip", "uv"];
  const all = [...names, "claude", "codex", "opencode"];
  return Object.fromEntries(
    all.map((name) => [
      name,
      { name, installed: installed.includes(name), version: null, path: null },
    ]),
  ) as unknown as EnvironmentReport;
}

const KEYS: ApiKeyRecord[] = [
  { id: 11, name: "主 Key", key: "sk-main-0123456789", status: "active" },
  { id: 12, name: "单模型", key: "sk-solo-abcdefghij", status: "active" },
  { id: 13, name: "停用", key: "sk-off-zzzzzzzzzz", status: "disabled" },
  { id: 14, name: "空列表", key: "sk-none-yyyyyyyyy", status: "active" },
];

const MODELS = {
  "11": [
    { name: "claude-opus-4-7", display_name: "Claude Opus 4.7" },
    { name: "gpt-5.5", display_name: "" },
  ],
  "12": [{ name: "claude-sonnet-4-6", display_name: "Sonnet" }],
  "14": [],
};

/** Signed in with the key list and model lists already loaded. */
function signedInWithKeys(keys: ApiKeyRecord[] | null = KEYS) {
  authStore.getState().setAuth("token-1", "refresh-1");
  accountDataStore.setState({
    apiKeys: keys,
    modelsByKey: MODELS,
    keysChecked: true,
    modelsByKeyChecked: true,
  });
}

function withAgents(installed: string[]) {
  envStore.setState({ env: makeReport(installed), checked: true });
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const card = (agent: string) => document.querySelector(`[data-agent="${agent}"]`) as HTMLElement;
const keySelect = (agent: string) =>
  document.getElementById(`agent-config-${agent}-key`) as HTMLSelectElement;
const modelSelect = (agent: string) =>
  document.getElementById(`agent-config-${agent}-model`) as HTMLSelectElement;
const optionTexts = (select: HTMLSelectElement) =>
  [...select.options].map((o) => [o.value, o.textContent]);
const button = (scope: HTMLElement, name: string) =>
  within(scope).getByRole("button", { name }) as HTMLButtonElement;
const choose = (select: HTMLSelectElement, value: string) =>
  fireEvent.change(select, { target: { value } });

function bridgeWith(handler: BridgeHandler = () => null) {
  return installFakeBridge(handler);
}

beforeEach(() => {
  envStore.setState(INITIAL_ENV, true);
  authStore.getState().logout();
  accountDataStore.getState().reset();
});
afterEach(() => vi.useRealTimers());

describe("agent configuration page: layout", () => {
  it("without a token both choices read 请先登录, are disabled, and the notice shows", async () => {
    bridgeWith();
    withAgents(["claude"]);
    renderApp("/agent-config");
    expect(await screen.findByRole("heading", { level: 1, name: "Agent 配置" })).toBeTruthy();
    expect(screen.getByText("为已安装的 Agent 配置 API Key 和模型")).toBeTruthy();
    expect(screen.getByText("请先登录用户信息以获取 API Key 和模型列表")).toBeTruthy();
    for (const select of [keySelect("claude"), modelSelect("claude")]) {
      expect(optionTexts(select)).toEqual([["", "请先登录"]]);
      expect(select.disabled).toBe(true);
    }
    expect(button(card("claude"), "应用配置").disabled).toBe(true);
    expect(button(card("claude"), "撤销配置").disabled).toBe(false);
  });

  it.each<[string, string[] | null, string[]]>([
    ["before the first report", null, []],
    ["with no agent installed", ["node", "npm"], []],
    ["with Codex and OpenCode", ["opencode", "codex"], ["codex", "opencode"]],
    ["with all three", ["claude", "codex", "opencode"], ["claude", "codex", "opencode"]],
  ])("cards %s", async (_name, installed, cards) => {
    const check = deferred<EnvironmentReport>();
    const bridge = bridgeWith(() => check.promise);
    if (installed) withAgents(installed);
    signedInWithKeys();
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    const shown = [...document.querySelectorAll("[data-agent]")].map((c) =>
      c.getAttribute("data-agent"),
    );
    expect(shown).toEqual(cards);
    expect(screen.queryByText("未检测到已安装的 Agent，请先在「环境安装」页面安装") !== null).toBe(
      cards.length === 0,
    );
    if (cards.length) {
      expect(within(card(cards[0]!)).getByText("已安装")).toBeTruthy();
    }
    expect(screen.queryByText("请先登录用户信息以获取 API Key 和模型列表")).toBeNull();
    // The report is not asked again once it exists; before it, the page starts a check.
    expect(bridge.callsOf("check_environment")).toHaveLength(installed ? 0 : 1);
    await act(async () => check.resolve(makeReport([])));
  });

  it.each<[string, ApiKeyRecord[] | null, string]>([
    ["no key list yet", null, "暂无可用 Key，请先创建"],
    ["an empty key list", [], "暂无可用 Key，请先创建"],
    ["keys", KEYS, "选择 API Key"],
  ])("key choice with %s", async (_name, keys, placeholder) => {
    bridgeWith();
    withAgents(["claude"]);
    signedInWithKeys(keys);
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    const select = keySelect("claude");
    expect(select.options[0]?.textContent).toBe(placeholder);
    expect(select.disabled).toBe(!keys || keys.length === 0);
    if (keys?.length) {
      expect(optionTexts(select).slice(1)).toEqual([
        ["11", "主 Key (sk-main-...)"],
        ["12", "单模型 (sk-solo-...)"],
        ["13", "停用 (sk-off-z...)"],
        ["14", "空列表 (sk-none-...)"],
      ]);
    }
    expect(modelSelect("claude").options[0]?.textContent).toBe("请先选择 API Key");
    expect(modelSelect("claude").disabled).toBe(true);
  });
});

describe("agent configuration page: choosing", () => {
  beforeEach(() => {
    bridgeWith();
    withAgents(["claude", "codex"]);
    signedInWithKeys();
  });

  it.each<[string, string, string, string[][], boolean, string]>([
    [
      "a key with two models",
      "11",
      "选择模型",
      [
        ["claude-opus-4-7", "Claude Opus 4.7"],
        ["gpt-5.5", "gpt-5.5"],
      ],
      false,
      "",
    ],
    [
      "a key with one model",
      "12",
      "选择模型",
      [["claude-sonnet-4-6", "Sonnet"]],
      false,
      "claude-sonnet-4-6",
    ],
    ["a key that is not active", "13", "模型缓存中...", [], true, ""],
    ["a key without models", "14", "暂无可用模型", [], true, ""],
  ])("%s", async (_name, keyId, placeholder, models, disabled, chosenModel) => {
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("claude"), keyId);
    const select = modelSelect("claude");
    expect(optionTexts(select)).toEqual([["", placeholder], ...models]);
    expect(select.disabled).toBe(disabled);
    expect(select.value).toBe(chosenModel);
    expect(button(card("claude"), "应用配置").disabled).toBe(chosenModel === "");
    // The other card keeps its own choice.
    expect(keySelect("codex").value).toBe("");
  });

  it("choosing the key placeholder again clears the key and the model", async () => {
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("claude"), "12");
    expect(modelSelect("claude").value).toBe("claude-sonnet-4-6");
    choose(keySelect("claude"), "");
    expect(keySelect("claude").value).toBe("");
    expect(modelSelect("claude").value).toBe("");
    expect(modelSelect("claude").options[0]?.textContent).toBe("请先选择 API Key");
    expect(button(card("claude"), "应用配置").disabled).toBe(true);
  });

  it("selections start empty again when the page is opened anew", async () => {
    const first = renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("codex"), "12");
    first.unmount();
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    expect(keySelect("codex").value).toBe("");
  });
});

describe("agent configuration page: apply and clear", () => {
  beforeEach(() => {
    withAgents(["claude", "codex", "opencode"]);
    signedInWithKeys();
  });

  it("applies the chosen key text and model, busy until the host replies", async () => {
    const reply = deferred<null>();
    const bridge = bridgeWith((cmd) => (cmd === "apply_agent_config" ? reply.promise : null));
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("codex"), "11");
    choose(modelSelect("codex"), "claude-opus-4-7");
    fireEvent.click(button(card("codex"), "应用配置"));
    await act(async () => {});
    expect(bridge.callsOf("apply_agent_config").map((c) => c.payload)).toEqual([
      { agent: "codex", apiKey: "sk-main-0123456789", model: "claude-opus-4-7" },
    ]);
    expect(button(card("codex"), "应用中...").disabled).toBe(true);
    expect(button(card("codex"), "撤销配置").disabled).toBe(true);
    expect(button(card("claude"), "撤销配置").disabled).toBe(false);
    await act(async () => reply.resolve(null));
    expect(screen.getByRole("status").textContent).toBe("Codex 配置已应用");
    expect(button(card("codex"), "应用配置").disabled).toBe(false);
    // The choices stay after applying.
    expect(keySelect("codex").value).toBe("11");
  });

  it("shows the host's failure text unchanged and keeps the choices", async () => {
    bridgeWith((cmd) => {
      if (cmd === "apply_agent_config")
        throw new Error("写入配置文件失败: No space left on device");
      return null;
    });
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("claude"), "12");
    fireEvent.click(button(card("claude"), "应用配置"));
    const status = await screen.findByRole("status");
    expect(status.textContent).toBe("写入配置文件失败: No space left on device");
    expect(status.className).toContain("red");
    expect(modelSelect("claude").value).toBe("claude-sonnet-4-6");
  });

  it("a chosen key that left the list is refused without calling the host", async () => {
    const bridge = bridgeWith();
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("claude"), "12");
    act(() => accountDataStore.setState({ apiKeys: KEYS.filter((k) => k.id !== 12) }));
    fireEvent.click(button(card("claude"), "应用配置"));
    expect(screen.getByRole("status").textContent).toBe("请选择一个 API Key");
    expect(bridge.callsOf("apply_agent_config")).toHaveLength(0);
  });

  it.each([
    [true, "OpenCode 配置已撤销", ""],
    [false, "不支持的 agent: opencode", "11"],
  ])("clear (host accepts: %s)", async (accepts, text, keyAfter) => {
    const confirm = vi.spyOn(window, "confirm");
    const bridge = bridgeWith((cmd) => {
      if (cmd === "clear_agent_config" && !accepts) throw new Error("不支持的 agent: opencode");
      return null;
    });
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    choose(keySelect("opencode"), "11");
    choose(modelSelect("opencode"), "gpt-5.5");
    fireEvent.click(button(card("opencode"), "撤销配置"));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(text));
    expect(confirm).not.toHaveBeenCalled();
    expect(bridge.callsOf("clear_agent_config").map((c) => c.payload)).toEqual([
      { agent: "opencode" },
    ]);
    expect(keySelect("opencode").value).toBe(keyAfter);
    expect(modelSelect("opencode").value).toBe(accepts ? "" : "gpt-5.5");
  });

  it("the busy mark follows the latest call and any end clears it", async () => {
    const claude = deferred<null>();
    const codex = deferred<null>();
    bridgeWith((cmd, payload) => {
      if (cmd !== "clear_agent_config") return null;
      return payload.agent === "claude" ? claude.promise : codex.promise;
    });
    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    fireEvent.click(button(card("claude"), "撤销配置"));
    await act(async () => {});
    expect(button(card("claude"), "撤销配置").disabled).toBe(true);
    fireEvent.click(button(card("codex"), "撤销配置"));
    await act(async () => {});
    expect(button(card("claude"), "撤销配置").disabled).toBe(false);
    expect(button(card("codex"), "撤销配置").disabled).toBe(true);
    await act(async () => claude.resolve(null));
    expect(button(card("codex"), "撤销配置").disabled).toBe(false);
    await act(async () => codex.resolve(null));
    expect(screen.getByRole("status").textContent).toBe("Codex 配置已撤销");
  });

  it("the status line clears 4000 ms after it was set", async () => {
    vi.useFakeTimers();
    bridgeWith();
    renderApp("/agent-config");
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(button(card("claude"), "撤销配置"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("status").textContent).toBe("Claude Code 配置已撤销");
    await act(() => vi.advanceTimersByTimeAsync(3990));
    expect(screen.queryByRole("status")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("agent configuration page: loading", () => {
  let service: FakeAccountService;
  let serviceUrl = "";

  beforeAll(async () => {
    service = createFakeAccountService();
    serviceUrl = `http://127.0.0.1:${await service.listen(0)}`;
  });
  afterAll(() => service.close());

  it("loads the keys and their models once a token is there, and refresh reads them again", async () => {
    service.reset();
    const env = deferred<EnvironmentReport>();
    const bridge = installHttpBridge(serviceUrl, (cmd) =>
      cmd === "check_environment" ? env.promise : null,
    );
    service.seed({ email: "ann@qq.com", password: "secret-1" });
    applyAuthResult(await login("ann@qq.com", "secret-1"));
    await createApiKey("工作", 1);
    authStore.getState().logout();
    service.requests.length = 0;

    renderApp("/agent-config");
    await screen.findByRole("heading", { level: 1, name: "Agent 配置" });
    expect(bridge.callsOf("check_environment")).toHaveLength(1);
    expect(service.requests).toHaveLength(0);
    await act(async () => env.resolve(makeReport(["claude"])));

    const auth = await login("ann@qq.com", "secret-1");
    act(() => applyAuthResult(auth));
    await waitFor(() => expect(keySelect("claude").options).toHaveLength(2));
    await waitFor(() => expect(accountDataStore.getState().modelsByKeyChecked).toBe(true));
    const keyId = keySelect("claude").options[1]!.value;
    choose(keySelect("claude"), keyId);
    expect(modelSelect("claude").disabled).toBe(false);
    expect(modelSelect("claude").options.length).toBeGreaterThan(1);

    const seen = service.requests.length;
    const check = deferred<EnvironmentReport>();
    const again = installHttpBridge(serviceUrl, (cmd) =>
      cmd === "check_environment" ? check.promise : null,
    );
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    const busy = await screen.findByRole("button", { name: "检测中..." });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect(again.callsOf("check_environment")).toHaveLength(1);
    await act(async () => check.resolve(makeReport(["claude"])));
    await waitFor(() =>
      expect(service.requests.slice(seen).map((r) => r.path)).toEqual(["/v1/models"]),
    );
  });
});
