import type { ApiKeyRecord, GroupRecord } from "../../lib/account";
import { DEFAULT_MODELS, normalizeName } from "../../lib/helpers";
import type { AgentConfigs } from "../../lib/host";

export type QuickKeyRowId = keyof typeof DEFAULT_MODELS;

export interface QuickKeyRow {
  id: QuickKeyRowId;
  label: string;
  model: string;
  /** Rows whose key can be applied to an agent's configuration. */
  agent: boolean;
}

export const QUICK_KEY_ROWS: readonly QuickKeyRow[] = [
  { id: "claude", label: "Claude", model: DEFAULT_MODELS.claude, agent: true },
  { id: "codex", label: "Codex", model: DEFAULT_MODELS.codex, agent: true },
  { id: "image", label: "Image", model: DEFAULT_MODELS.image, agent: false },
];

export interface QuickKeyMatch {
  group: GroupRecord | null;
  key: ApiKeyRecord | null;
}

/**
 * The group named after the row and the row's existing key: the first key named
 * after the row, or whose group is named after it (names compared trimmed and
 * lower-cased), in list order.
 */
export function matchQuickKeyRow(
  rowId: string,
  apiKeys: readonly ApiKeyRecord[] | null,
  groups: readonly GroupRecord[] | null,
): QuickKeyMatch {
  const group = groups?.find((g) => normalizeName(g.name) === rowId) ?? null;
  const groupName = (groupId: unknown) => {
    if (groupId === undefined || groupId === null) return "";
    return normalizeName(groups?.find((g) => String(g.id) === String(groupId))?.name);
  };
  const key =
    apiKeys?.find((k) => normalizeName(k.name) === rowId || groupName(k.group_id) === rowId) ??
    null;
  return { group, key };
}

export type PillTone = "green" | "grey" | "amber" | "red";

export interface QuickKeyStatus {
  text: string;
  tone: PillTone;
}

/** What the agent's configuration on disk says about the row's key. */
export function quickKeyStatus(
  row: QuickKeyRow,
  key: ApiKeyRecord | null,
  configs: AgentConfigs,
  loading: boolean,
): QuickKeyStatus {
  if (!key) return { text: "未创建", tone: "grey" };
  if (loading) return { text: "读取中", tone: "grey" };
  const config = configs[row.id];
  if (!config?.api_key) return { text: "未配置", tone: "amber" };
  if (config.api_key === key.key && config.model === row.model) {
    return { text: "已配置", tone: "green" };
  }
  return { text: "配置不一致", tone: "red" };
}
