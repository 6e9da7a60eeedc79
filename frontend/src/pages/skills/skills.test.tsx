import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type BridgeHandler } from "../../test/fakeBridge";
import { renderApp } from "../../test/renderApp";
import { SERVICE_ORIGIN } from "../../lib/settings";
import {
  SKILLS_CATALOGUE_URL,
  catalogueItems,
  formatSkillSize,
  type SkillCatalogueItem,
} from "./skills";

afterEach(() => {
  vi.unstubAllGlobals();
});

function item(id: string, name: string, extra: Partial<SkillCatalogueItem> = {}) {
  return {
    id,
    name,
    version: "1.2.0",
    size: 1536,
    description: `${name} 的说明`,
    file: `${id}.zip`,
    url: `https://skills.example/${id}.zip`,
    ...extra,
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const jsonReply = (body: unknown, status = 200) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });

/** Stubs the page's fetch with replies handed out in turn (the last one repeats). */
function stubCatalogue(...replies: Array<() => Promise<Response>>) {
  let n = 0;
  const fetchMock = vi.fn((_url: string) => replies[Math.min(n++, replies.length - 1)]!());
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

const DEFAULT_DIRS = ["/p/.claude/skills/x", "/p/.codex/skills/x", "/p/.agents/skills/x"];

function host(handler?: BridgeHandler) {
  return installFakeBridge(
    handler ??
      ((cmd) => {
        if (cmd !== "install_skill_package") throw new Error(`unexpected ${cmd}`);
        return { install_dir: DEFAULT_DIRS[0], install_dirs: DEFAULT_DIRS, installed_files: [] };
      }),
  );
}

const cardOf = (id: string) => document.querySelector<HTMLElement>(`[data-skill="${id}"]`)!;
const cardNames = () =>
  [...document.querySelectorAll<HTMLElement>("[data-skill] h2")].map((h) => h.textContent);
const folderField = () => screen.getByPlaceholderText("选择要安装技能的项目目录");
const installButton = (id: string) =>
  within(cardOf(id)).getByRole("button", { name: /下载并安装|安装中\.\.\./ }) as HTMLButtonElement;

describe("formatSkillSize", () => {
  it.each<[unknown, string]>([
    [1536, "1.5 KB"],
    [1023, "1023 B"],
    [1, "1 B"],
    [1024, "1.0 KB"],
    [1048576, "1.0 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [5 * 1024 ** 4, "5120.0 GB"],
    [0, "Unknown size"],
    [-5, "Unknown size"],
    [undefined, "Unknown size"],
    [null, "Unknown size"],
    ["2048", "Unknown size"],
    [Number.NaN, "Unknown size"],
    [Number.POSITIVE_INFINITY, "Unknown size"],
  ])("%s gives %s", (bytes, text) => {
    expect(formatSkillSize(bytes)).toBe(text);
  });
});

describe("catalogueItems", () => {
  it.each<[string, unknown, number]>([
    ["a list", { skills: [item("a", "A"), item("b", "B")] }, 2],
    ["no skills member", { items: [item("a", "A")] }, 0],
    ["skills as an object", { skills: { a: item("a", "A") } }, 0],
    ["skills as text", { skills: "a" }, 0],
    ["a bare list", [item("a", "A")], 0],
    ["null", null, 0],
    ["entries that are not objects dropped", { skills: [item("a", "A"), 3, null, "x"] }, 1],
    [
      "entries without a text name dropped",
      { skills: [item("a", "A"), { ...item("b", "B"), name: 7 }, { id: "c" }] },
      1,
    ],
  ])("%s", (_name, reply, count) => {
    expect(catalogueItems(reply)).toHaveLength(count);
  });

  it("reads from the service origin", () => {
    expect(SKILLS_CATALOGUE_URL).toBe(`${SERVICE_ORIGIN.replace(/\/+$/, "")}/api/skills`);
  });
});

describe("SkillsView", () => {
  it("reads the catalogue once with the page's fetch and shows cards sorted by locale collation", async () => {
    const fetchMock = stubCatalogue(async () =>
      jsonReply({ skills: [item("b", "beta"), item("g", "gamma"), item("a", "Alpha")] }),
    );
    const bridge = host();
    renderApp("/skills");
    await waitFor(() => expect(cardNames()).toEqual(["Alpha", "beta", "gamma"]));
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls[0]).toEqual([SKILLS_CATALOGUE_URL]);
    expect(bridge.calls).toHaveLength(0);
    const card = cardOf("a");
    expect(within(card).getByText("v1.2.0 · 1.5 KB")).toBeTruthy();
    expect(within(card).getByText("ZIP")).toBeTruthy();
    expect(within(card).getByText("Alpha 的说明")).toBeTruthy();
    expect(within(card).getByText("a.zip")).toBeTruthy();
    expect(screen.queryByText("暂无可安装技能")).toBeNull();
  });

  it.each<[string, () => Promise<Response>, string]>([
    [
      "a non-success status",
      async () => jsonReply({ error: "down" }, 503),
      "技能列表加载失败：Error: Skills service returned 503",
    ],
    [
      "a network failure",
      async () => Promise.reject(new TypeError("Failed to fetch")),
      "技能列表加载失败：TypeError: Failed to fetch",
    ],
    ["bad JSON", async () => jsonReply("{not json"), "技能列表加载失败：SyntaxError"],
  ])("keeps the previous cards after %s and shows the failure", async (_name, failure, text) => {
    const fetchMock = stubCatalogue(
      async () => jsonReply({ skills: [item("a", "Alpha")] }),
      failure,
    );
    host();
    renderApp("/skills");
    await screen.findByText("Alpha");
    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    const status = await screen.findByRole("status");
    expect(status.textContent!.startsWith(text)).toBe(true);
    expect(status.className).toContain("red");
    expect(cardNames()).toEqual(["Alpha"]);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it("shows 暂无可安装技能 under the error when a first read fails", async () => {
    stubCatalogue(async () => jsonReply("", 500));
    host();
    renderApp("/skills");
    expect((await screen.findByRole("status")).textContent).toBe(
      "技能列表加载失败：Error: Skills service returned 500",
    );
    expect(screen.getByText("暂无可安装技能")).toBeTruthy();
  });

  it("shows 暂无可安装技能 and no error for a reply without a skills list", async () => {
    stubCatalogue(async () => jsonReply({ skills: { nope: 1 } }));
    host();
    renderApp("/skills");
    expect(await screen.findByText("暂无可安装技能")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("reads 刷新中... and hides the empty line while the catalogue is read", async () => {
    const pending = deferred<Response>();
    stubCatalogue(() => pending.promise);
    host();
    renderApp("/skills");
    const button = await screen.findByRole("button", { name: "刷新中..." });
    expect(button).toHaveProperty("disabled", true);
    expect(screen.queryByText("暂无可安装技能")).toBeNull();
    await act(async () => pending.resolve(jsonReply({ skills: [] })));
    expect(await screen.findByRole("button", { name: "刷新列表" })).toHaveProperty(
      "disabled",
      false,
    );
    expect(screen.getByText("暂无可安装技能")).toBeTruthy();
  });

  it.each<[string, Partial<SkillCatalogueItem>, unknown, unknown]>([
    ["no digest and no folders", {}, null, null],
    ["an empty digest", { sha256: "" }, null, null],
    ["a digest", { sha256: "ab12" }, "ab12", null],
    ["an empty folder list", { install_dirs: [] }, null, []],
    ["its own folders", { install_dirs: ["tools/skills"] }, null, ["tools/skills"]],
  ])("installs an item with %s", async (_name, extra, sha256, installDirs) => {
    stubCatalogue(async () => jsonReply({ skills: [item("x", "X", extra)] }));
    const bridge = host();
    renderApp("/skills");
    await screen.findByText("X");
    fireEvent.change(folderField(), { target: { value: "  /p  " } });
    fireEvent.click(installButton("x"));
    expect((await screen.findByRole("status")).textContent).toBe(
      "已安装到 /p/.claude/skills/x、/p/.codex/skills/x、/p/.agents/skills/x",
    );
    expect(screen.getByRole("status").className).toContain("emerald");
    expect(bridge.callsOf("install_skill_package")[0]!.payload).toEqual({
      projectPath: "/p",
      packageUrl: "https://skills.example/x.zip",
      sha256,
      installDirs,
    });
  });

  it.each(["", "   "])("refuses to install into the folder %j", async (value) => {
    stubCatalogue(async () => jsonReply({ skills: [item("x", "X")] }));
    const bridge = host();
    renderApp("/skills");
    await screen.findByText("X");
    fireEvent.change(folderField(), { target: { value } });
    fireEvent.click(installButton("x"));
    expect((await screen.findByRole("status")).textContent).toBe("请先选择项目目录");
    expect(bridge.calls).toHaveLength(0);
  });

  it("answers an install in the card that was clicked; a catalogue failure stands above the cards", async () => {
    stubCatalogue(
      async () => jsonReply({ skills: [item("a", "Alpha"), item("z", "Zeta")] }),
      async () => jsonReply("down", 503),
    );
    host();
    renderApp("/skills");
    await screen.findByText("Zeta");
    fireEvent.click(installButton("z"));
    const message = await within(cardOf("z")).findByRole("status");
    expect(message.textContent).toBe("请先选择项目目录");
    expect(message.className).toContain("red");
    expect(within(cardOf("a")).queryByRole("status")).toBeNull();

    fireEvent.change(folderField(), { target: { value: "/p" } });
    fireEvent.click(installButton("a"));
    expect((await within(cardOf("a")).findByRole("status")).textContent).toMatch(/^已安装到 /);
    expect(within(cardOf("z")).queryByRole("status")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    const failure = await screen.findByRole("status");
    expect(failure.textContent).toMatch(/^技能列表加载失败：/);
    expect(cardOf("a").contains(failure) || cardOf("z").contains(failure)).toBe(false);
  });

  it("disables only the card being installed and shows the host's refusal unchanged", async () => {
    stubCatalogue(async () => jsonReply({ skills: [item("x", "X"), item("y", "Y")] }));
    const pending = deferred<unknown>();
    host(() => pending.promise);
    renderApp("/skills");
    await screen.findByText("X");
    fireEvent.change(folderField(), { target: { value: "/p" } });
    fireEvent.click(installButton("x"));
    await waitFor(() => expect(installButton("x").textContent).toBe("安装中..."));
    expect(installButton("x").disabled).toBe(true);
    expect(installButton("y").disabled).toBe(false);
    expect(folderField()).toHaveProperty("disabled", false);
    await act(async () => pending.reject(new Error("SHA-256 mismatch: expected ab, got cd")));
    expect((await screen.findByRole("status")).textContent).toBe(
      "SHA-256 mismatch: expected ab, got cd",
    );
    expect(installButton("x").disabled).toBe(false);
  });

  it("re-enables an installing card when the catalogue is read, and the install result still wins", async () => {
    const fetchMock = stubCatalogue(async () => jsonReply({ skills: [item("x", "X")] }));
    const pending = deferred<unknown>();
    host(() => pending.promise);
    renderApp("/skills");
    await screen.findByText("X");
    fireEvent.change(folderField(), { target: { value: "/p" } });
    fireEvent.click(installButton("x"));
    await waitFor(() => expect(installButton("x").disabled).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    await waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(2));
    await waitFor(() => expect(installButton("x").disabled).toBe(false));
    await act(async () =>
      pending.resolve({ install_dir: "/p/a", install_dirs: ["/p/a"], installed_files: [] }),
    );
    expect((await screen.findByRole("status")).textContent).toBe("已安装到 /p/a");
  });
});
