import { KeyRound } from "lucide-react";
import { CopyButton } from "../../components/account/AccountTiles";
import { StatusLine } from "../../components/StatusLine";
import type { Status } from "../../hooks/useStatusLine";
import { actionButtonClass, toNumber } from "../../lib/helpers";
import { useAccountData } from "../../stores/accountDataStore";
import type { AgentConfigState } from "./hostData";
import { matchQuickKeyRow, QUICK_KEY_ROWS, quickKeyStatus, type QuickKeyRow } from "./quickKeys";
import { DashCard, Pill } from "./ui";
import type { useQuickKeys } from "./useAccountActions";

type QuickKeys = ReturnType<typeof useQuickKeys>;

function QuickKeyRowItem({
  row,
  quickKeys,
  agentConfigs,
  usedKeyId,
}: {
  row: QuickKeyRow;
  quickKeys: QuickKeys;
  agentConfigs: AgentConfigState;
  usedKeyId: number | null;
}) {
  const apiKeys = useAccountData((s) => s.apiKeys);
  const groups = useAccountData((s) => s.groups);
  const { group, key } = matchQuickKeyRow(row.id, apiKeys, groups);
  const status = quickKeyStatus(row, key, agentConfigs.configs, agentConfigs.loading);
  const used = key !== null && key.id === usedKeyId;
  const applying = key !== null && quickKeys.applying.has(key.id);
  const deleting = key !== null && quickKeys.deleting.has(key.id);
  const cannotCreate =
    key !== null ||
    quickKeys.creatingRow !== null ||
    group === null ||
    apiKeys === null ||
    groups === null;

  return (
    <li
      data-row={row.id}
      className="flex flex-col gap-2 rounded-xl bg-gray-50 px-3 py-2.5 lg:flex-row lg:items-center"
    >
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-2 gap-y-1">
        <span className="text-sm font-semibold">{row.label}</span>
        <Pill tone={key ? "green" : "grey"}>{key ? "已创建" : "未创建"}</Pill>
        {row.agent && <Pill tone={status.tone}>{status.text}</Pill>}
        <span className="text-xs text-[var(--aion-text-secondary)]">
          {group ? `分组 ${group.name}` : "缺少分组"}
        </span>
        {key && (
          <span className="hidden text-xs text-[var(--aion-text-tertiary)] sm:inline">
            模型 {row.model}
          </span>
        )}
      </div>
      <div
        className={`grid grid-cols-2 gap-2 ${row.agent ? "sm:grid-cols-4" : "sm:grid-cols-3"} lg:flex lg:shrink-0 lg:justify-end`}
      >
        <button
          type="button"
          disabled={cannotCreate}
          onClick={() => void quickKeys.createKey(row)}
          className={actionButtonClass("primary")}
        >
          {quickKeys.creatingRow === row.id ? "创建中..." : key ? "已创建" : "创建 Key"}
        </button>
        {row.agent && (
          <button
            type="button"
            disabled={!key || applying}
            onClick={() => key && void quickKeys.applyKey(row, key)}
            className={actionButtonClass("use", used)}
          >
            {applying ? "配置中..." : used ? "已使用" : "使用 Key"}
          </button>
        )}
        <CopyButton
          label="复制 Key"
          copied={key !== null && quickKeys.copiedKey === key.id}
          disabled={!key}
          onCopy={() => key && quickKeys.copyKey(key)}
        />
        <button
          type="button"
          disabled={!key || deleting}
          onClick={() => key && void quickKeys.removeKey(key)}
          className={actionButtonClass("danger")}
        >
          {deleting ? "删除中..." : "删除 Key"}
        </button>
      </div>
    </li>
  );
}

/** "管理 Key": the count of usable keys, the three quick-key rows and the message line. */
export function QuickKeysCard({
  quickKeys,
  agentConfigs,
  usedKeyId,
  message,
}: {
  quickKeys: QuickKeys;
  agentConfigs: AgentConfigState;
  usedKeyId: number | null;
  message: Status | null;
}) {
  // While the keys are not loaded, the statistics tell how many are active.
  const activeCount = useAccountData((s) =>
    s.apiKeys !== null
      ? s.apiKeys.filter((k) => k.status === "active").length
      : toNumber(s.stats?.active_api_keys),
  );
  const apiKeyTotal = useAccountData((s) => s.apiKeyTotal);
  return (
    <DashCard
      icon={KeyRound}
      title="管理 Key"
      aside={
        <Pill tone="green">
          {activeCount}/{apiKeyTotal} 可用
        </Pill>
      }
    >
      <ul className="space-y-2">
        {QUICK_KEY_ROWS.map((row) => (
          <QuickKeyRowItem
            key={row.id}
            row={row}
            quickKeys={quickKeys}
            agentConfigs={agentConfigs}
            usedKeyId={usedKeyId}
          />
        ))}
      </ul>
      <StatusLine status={message} className="mt-2 break-all" />
    </DashCard>
  );
}
