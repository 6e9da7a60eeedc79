import { describe, expect, it } from "vitest";
import type { ApiKeyRecord, GroupRecord } from "../../lib/account";
import type { AgentConfigs } from "../../lib/host";
import { matchQuickKeyRow, QUICK_KEY_ROWS, quickKeyStatus } from "./quickKeys";
import { NO_UPDATE_INFORMATION, updateCardView, type UpdateCardSource } from "./updateCard";

const key = (id: number, name: string, group_id: number | null = null): ApiKeyRecord => ({
  id,
  name,
  key: `sk-${id}`,
  status: "active",
  group_id,
});

const GROUPS: GroupRecord[] = [
  { id: 1, name: "默认分组" },
  { id: 2, name: " CLAUDE " },
  { id: 3, name: "codex" },
  { id: 4, name: "claude" },
];

describe("matchQuickKeyRow", () => {
  it.each([
    ["a name with blanks and capitals", [key(1, "  Claude ")], 1],
    ["a key of any name in a group named claude", [key(1, "work", 2)], 1],
    ["the first match in list order", [key(1, "other"), key(2, "claude"), key(3, "x", 2)], 2],
    ["group match before a later name match", [key(5, "x", 4), key(6, "claude")], 5],
    ["a key whose group is unknown", [key(1, "x", 99)], null],
    ["a key of the codex group", [key(1, "claude-like", 3)], null],
  ])("claude row: %s", (_name, keys, expected) => {
    expect(matchQuickKeyRow("claude", keys, GROUPS).key?.id ?? null).toBe(expected);
  });

  it("takes the first group whose trimmed, lower-cased name is the row id", () => {
    expect(matchQuickKeyRow("claude", [], GROUPS).group?.id).toBe(2);
    expect(matchQuickKeyRow("image", [], GROUPS).group).toBeNull();
  });

  it("without loaded lists finds neither key nor group", () => {
    expect(matchQuickKeyRow("codex", null, null)).toEqual({ group: null, key: null });
    // Keys still match by name before the groups have arrived.
    expect(matchQuickKeyRow("codex", [key(1, "Codex", 3)], null).key?.id).toBe(1);
  });
});

describe("quickKeyStatus", () => {
  const claude = QUICK_KEY_ROWS[0]!;
  const codex = QUICK_KEY_ROWS[1]!;
  const mine = key(1, "claude");
  const config = (api_key: string | null | undefined, model: string | null = null) =>
    ({ claude: { api_key, base_url: null, model } }) as AgentConfigs;

  it.each([
    ["no key", null, config("sk-1", "claude-opus-4-7"), false, "未创建", "grey"],
    ["configurations loading", mine, config("sk-1", "claude-opus-4-7"), true, "读取中", "grey"],
    ["no entry", mine, {}, false, "未配置", "amber"],
    ["api_key null", mine, config(null), false, "未配置", "amber"],
    ["api_key empty", mine, config(""), false, "未配置", "amber"],
    ["api_key absent", mine, config(undefined), false, "未配置", "amber"],
    ["same key and model", mine, config("sk-1", "claude-opus-4-7"), false, "已配置", "green"],
    ["same key, other model", mine, config("sk-1", "claude-sonnet"), false, "配置不一致", "red"],
    ["same key, no model", mine, config("sk-1", null), false, "配置不一致", "red"],
    ["other key", mine, config("sk-2", "claude-opus-4-7"), false, "配置不一致", "red"],
  ] as const)("%s", (_name, k, configs, loading, text, tone) => {
    expect(quickKeyStatus(claude, k, configs, loading)).toEqual({ text, tone });
  });

  it("compares the codex row with its own entry and gpt-5.5", () => {
    const configs: AgentConfigs = {
      claude: { api_key: "sk-9", base_url: null, model: "x" },
      codex: { api_key: "sk-1", base_url: null, model: "gpt-5.5" },
    };
    expect(quickKeyStatus(codex, mine, configs, false).text).toBe("已配置");
  });
});

describe("updateCardView", () => {
  const update = { version: "0.3.2" };
  const source = (fields: Partial<UpdateCardSource>): UpdateCardSource => ({
    ...NO_UPDATE_INFORMATION,
    ...fields,
  });

  it.each([
    [
      "checking wins over everything",
      source({ checking: true, update, stage: "ready" }),
      ["检测中", "正在检测新版本", null, "检测中...", null, false],
    ],
    [
      "ready",
      source({ update, stage: "ready" }),
      ["有新版本", "最新版本 V0.3.2", null, "立即重启更新", "installNow", false],
    ],
    [
      "downloading",
      source({ update, stage: "downloading" }),
      ["有新版本", "最新版本 V0.3.2", "正在下载", "下载中...", null, false],
    ],
    [
      "installing",
      source({ update, stage: "installing" }),
      ["有新版本", "最新版本 V0.3.2", "正在安装", "安装中...", null, false],
    ],
    [
      "error",
      source({ update, stage: "error", errorMessage: "signature mismatch" }),
      [
        "有新版本",
        "最新版本 V0.3.2",
        "自动更新失败，可重新下载",
        "下载更新",
        "downloadUpdate",
        false,
      ],
    ],
    [
      "available",
      source({ update, stage: "available" }),
      ["有新版本", "最新版本 V0.3.2", null, "下载更新", "downloadUpdate", false],
    ],
    [
      "no update",
      NO_UPDATE_INFORMATION,
      ["无新版本", "当前版本 V0.3.1", null, "检测更新", "checkForUpdate", true],
    ],
  ] as const)("%s", (_name, state, [badge, text, detail, button, action, ready]) => {
    expect(updateCardView(state, "0.3.1")).toMatchObject({
      badge,
      text,
      detail,
      button,
      action,
      ready,
    });
  });

  it("shows the failure text only in the error stage", () => {
    const failed = source({ update, stage: "error", errorMessage: "signature mismatch" });
    expect(updateCardView(failed, "0.3.1").error).toBe("signature mismatch");
    expect(updateCardView({ ...failed, errorMessage: null }, "0.3.1").error).toBeNull();
    expect(updateCardView({ ...failed, stage: "available" }, "0.3.1").error).toBeNull();
  });

  it("reads 检测中... until the running version has arrived", () => {
    expect(updateCardView(NO_UPDATE_INFORMATION, null).text).toBe("当前版本 检测中...");
  });
});
