import { KeyRound, ListPlus } from "lucide-react";
import { useEffect, useState } from "react";
import { CopyButton } from "../../components/account/AccountTiles";
import { inputClass, primaryButtonClass } from "../../components/formStyles";
import { useCopied } from "../../hooks/useCopied";
import type { ApiKeyRecord, GroupRecord } from "../../lib/account";
import { errorText } from "../../lib/errors";
import { actionButtonClass } from "../../lib/helpers";
import { createApiKey, deleteApiKey } from "../../stores/accountClient";
import { accountDataStore, useAccountData } from "../../stores/accountDataStore";
import { VantrelCard } from "./VantrelCard";

export function maskApiKey(key: string): string {
  if (key.length <= 8) return key;
  return `${key.slice(0, 4)}...${key.slice(-4)}`;
}

function groupBadge(key: ApiKeyRecord, groups: GroupRecord[] | null): string | null {
  const id = Number(key.group_id);
  if (!id) return null;
  const group = groups?.find((g) => g.id === id);
  return group ? group.name : `分组 ${id}`;
}

export function ApiKeysView() {
  const apiKeys = useAccountData((s) => s.apiKeys);
  const total = useAccountData((s) => s.apiKeyTotal);
  const groups = useAccountData((s) => s.groups);
  const [name, setName] = useState("");
  const [group, setGroup] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, copy] = useCopied<number>();

  useEffect(() => {
    const account = accountDataStore.getState();
    void account.ensureKeys();
    void account.ensureGroups();
  }, []);

  async function create() {
    const trimmed = name.trim();
    if (!trimmed) return;
    if (!group) {
      setError("请选择分组");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await createApiKey(trimmed, Number(group));
      setName("");
      setGroup("");
      const account = accountDataStore.getState();
      await account.refreshKeys();
      void account.refreshModelsByKey();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function remove(id: number) {
    try {
      await deleteApiKey(id);
    } catch {
      return;
    }
    const account = accountDataStore.getState();
    await account.refreshKeys();
    await account.refreshModelsByKey();
  }

  return (
    <div className="space-y-4">
      <VantrelCard
        icon={ListPlus}
        title="创建 API Key"
        line="命名后选择可用分组，创建完成会自动刷新列表。"
      >
        <form
          className="flex flex-wrap gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <input
            id="vantrel-key-name"
            type="text"
            aria-label="Key 名称"
            placeholder="Key 名称"
            value={name}
            onChange={(e) => setName(e.target.value)}
            className={`${inputClass} max-w-xs flex-1`}
          />
          <select
            id="vantrel-key-group"
            aria-label="分组"
            value={group}
            onChange={(e) => setGroup(e.target.value)}
            className="h-9 min-w-36 border border-gray-200 px-2 text-sm"
          >
            <option value="">选择分组</option>
            {(groups ?? []).map((g) => (
              <option key={g.id} value={String(g.id)}>
                {g.name}
              </option>
            ))}
          </select>
          <button type="submit" disabled={busy || !name.trim()} className={primaryButtonClass}>
            {busy ? "创建中..." : "创建"}
          </button>
        </form>
        {error && <p className="mt-2 text-sm text-red-600">{error}</p>}
      </VantrelCard>

      <VantrelCard icon={KeyRound} title={`Key 列表（${total}）`}>
        {apiKeys === null ? (
          <p className="text-sm text-[var(--aion-text-secondary)]">加载中...</p>
        ) : apiKeys.length === 0 ? (
          <p className="text-sm text-[var(--aion-text-secondary)]">暂无 API Key</p>
        ) : (
          <ul className="space-y-2">
            {apiKeys.map((key) => {
              const badge = groupBadge(key, groups);
              return (
                <li
                  key={key.id}
                  data-key-id={key.id}
                  className="flex flex-wrap items-center gap-x-3 gap-y-2 rounded-xl bg-gray-50 px-3 py-2"
                >
                  <span className="min-w-0 truncate text-sm font-medium">{key.name}</span>
                  {badge && (
                    <span className="rounded-full bg-emerald-50 px-2 py-0.5 text-xs text-emerald-700">
                      {badge}
                    </span>
                  )}
                  <span className="min-w-0 flex-1 truncate font-mono text-xs text-[var(--aion-text-secondary)]">
                    {maskApiKey(key.key)}
                  </span>
                  <span className="flex gap-2">
                    <CopyButton
                      copied={copied === key.id}
                      onCopy={() => void copy(key.id, key.key)}
                    />
                    <button
                      type="button"
                      onClick={() => void remove(key.id)}
                      className={actionButtonClass("danger")}
                    >
                      删除
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </VantrelCard>
    </div>
  );
}
