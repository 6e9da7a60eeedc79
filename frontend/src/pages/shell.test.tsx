import { screen, waitFor, within } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  createFakeAccountService,
  type FakeAccountService,
} from "../../../tests/e2e/fake-account-service/server.mjs";
import { applyAuthResult, createApiKey, login } from "../stores/accountClient";
import { accountDataStore } from "../stores/accountDataStore";
import { authStore } from "../stores/authStore";
import { envStore } from "../stores/envStore";
import { installHttpBridge } from "../test/httpBridge";
import { renderApp } from "../test/renderApp";

let service: FakeAccountService;
let serviceUrl = "";
const INITIAL_ENV = envStore.getState();

beforeAll(async () => {
  service = createFakeAccountService();
  serviceUrl = `http://127.0.0.1:${await service.listen(0)}`;
});
afterAll(() => service.close());

beforeEach(() => {
  service.reset();
  authStore.getState().logout();
  accountDataStore.getState().reset();
  envStore.setState(INITIAL_ENV, true);
});

function activeItems() {
  const navs = screen.getAllByRole("navigation", { name: "Primary navigation" });
  expect(navs).toHaveLength(2);
  return navs.map((nav) =>
    within(nav)
      .getAllByRole("link")
      .filter((a) => a.getAttribute("aria-current") === "page")
      .map((a) => a.textContent),
  );
}

// Start-up runs first: requests that earlier pages leave in flight must not land in its count.
describe("start-up", () => {
  it("without a stored sign-in checks the environment once and calls no account endpoint", async () => {
    const bridge = installHttpBridge(serviceUrl, () => null);
    // A page that asks the service for nothing itself (the dashboard loads its own data).
    renderApp("/session-history", { startup: true });
    await waitFor(() => expect(bridge.callsOf("check_environment")).toHaveLength(1));
    expect(service.requests.map((r) => r.path)).toEqual([]);
  });

  it("with a stored sign-in refreshes the keys, then the per-key models, once", async () => {
    installHttpBridge(serviceUrl);
    service.seed({ email: "ann@qq.com", password: "secret-1" });
    applyAuthResult(await login("ann@qq.com", "secret-1"));
    await createApiKey("k1", 1);
    await createApiKey("k2", 2);
    service.requests.length = 0;

    // A page that asks the service for nothing itself (the dashboard loads its own data).
    renderApp("/session-history", { startup: true });
    await waitFor(() => expect(accountDataStore.getState().modelsByKeyChecked).toBe(true));
    expect(service.requests.map((r) => r.path)).toEqual(["/keys", "/v1/models", "/v1/models"]);
    expect(Object.keys(accountDataStore.getState().modelsByKey)).toHaveLength(2);
  });
});

describe("navigation", () => {
  beforeEach(() => installHttpBridge(serviceUrl));

  it.each([
    ["/", ["仪表盘账户与系统状态"], ["仪表盘"]],
    ["/skills", ["技能仓库下载并安装技能"], ["技能仓库"]],
    ["/terminal", ["工作台启动 Agent CLI"], ["工作台"]],
    ["/vantrel/keys", [], []],
    ["/environment", [], []],
  ])("on %s the active items are %j", (path, side, top) => {
    renderApp(path);
    expect(activeItems()).toEqual([side, top]);
  });

  it("a path that matches no route shows neither page nor shell", () => {
    const { container } = renderApp("/no-such-page");
    expect(container.innerHTML).toBe("");
  });

  it.each([
    ["/environment", "环境安装"],
    ["/agent-config", "Agent 配置"],
    ["/launchpad", "启动台"],
    ["/session-history", "历史记录"],
  ])("%s shows its page frame with the title", async (path, title) => {
    renderApp(path);
    expect(await screen.findByRole("heading", { level: 1, name: title })).toBeTruthy();
  });
});
