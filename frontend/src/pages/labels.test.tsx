import { act, cleanup } from "@testing-library/react";
import { computeAccessibleName } from "dom-accessibility-api";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { authStore } from "../stores/authStore";
import { envStore } from "../stores/envStore";
import { installFakeBridge } from "../test/fakeBridge";
import { makeReport } from "../test/envReport";
import { renderApp } from "../test/renderApp";

const INITIAL_ENV = envStore.getState();

const PAGES = [
  "/",
  "/environment",
  "/skills",
  "/session-history",
  "/terminal",
  "/vantrel",
  "/vantrel/register",
  "/vantrel/account",
  "/vantrel/keys",
  "/vantrel/models",
  "/agent-config",
  "/launchpad",
];

/** The fields of the page that a screen reader could not name. */
function unnamedFields(): string[] {
  return [...document.querySelectorAll<HTMLElement>("input, select, textarea")]
    .filter((el) => !(el instanceof HTMLInputElement && el.type === "hidden"))
    .filter((el) => computeAccessibleName(el).trim() === "")
    .map((el) => el.outerHTML.slice(0, 120));
}

beforeEach(() => {
  installFakeBridge(() => null);
  vi.stubGlobal("fetch", async () => new Response(JSON.stringify({ skills: [] })));
  envStore.setState({ ...INITIAL_ENV, env: makeReport(["node", "npm", "claude"]), checked: true });
});
afterEach(() => {
  cleanup();
  authStore.getState().logout();
  vi.unstubAllGlobals();
});

describe("every field has a name", () => {
  it.each(["signed out", "signed in"])("%s", async (state) => {
    if (state === "signed in") {
      authStore
        .getState()
        .setAuth("token-1", "refresh-1", { id: 1, email: "a@b.c" } as never, 3600);
    }
    const faults: string[] = [];
    for (const path of PAGES) {
      const view = renderApp(path);
      await act(async () => {});
      faults.push(...unnamedFields().map((field) => `${path}: ${field}`));
      view.unmount();
    }
    expect(faults.join("\n")).toBe("");
  });
});
