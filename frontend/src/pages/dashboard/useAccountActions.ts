// The actions of the dashboard's account section: the quick-key rows and the
// usage refresh. Both report on the section's one message line.
import { useRef, useState } from "react";
import { useCopied } from "../../hooks/useCopied";
import type { Status } from "../../hooks/useStatusLine";
import type { ApiKeyRecord } from "../../lib/account";
import { errorText } from "../../lib/errors";
import { applyAgentConfig } from "../../lib/host";
import { createApiKey, deleteApiKey } from "../../stores/accountClient";
import { accountDataStore, copyProfileToStoredUser } from "../../stores/accountDataStore";
import { authStore } from "../../stores/authStore";
import type { AgentConfigState } from "./hostData";
import { matchQuickKeyRow, type QuickKeyRow, type QuickKeyRowId } from "./quickKeys";

type SetMessage = (status: Status | null) => void;

/** Refreshes what a change of the key list touches, one after the other. */
async function reloadKeys() {
  const account = accountDataStore.getState();
  await account.refreshKeys();
  await account.refreshModelsByKey();
  await account.refreshStats();
}

/** The ids of the keys an action is running for. */
function useIdSet() {
  const [ids, setIds] = useState<ReadonlySet<number>>(new Set());
  const add = (id: number) => setIds((s) => new Set(s).add(id));
  const remove = (id: number) =>
    setIds((s) => {
      const next = new Set(s);
      next.delete(id);
      return next;
    });
  return [ids, add, remove] as const;
}

/**
 * Creating (one row at a time), applying, copying and deleting the keys of the
 * quick-key rows.
 */
export function useQuickKeys({
  agentConfigs,
  onKeyUsed,
  setMessage,
}: {
  agentConfigs: AgentConfigState;
  onKeyUsed: (id: number) => void;
  setMessage: SetMessage;
}) {
  const [creatingRow, setCreatingRow] = useState<QuickKeyRowId | null>(null);
  const creating = useRef(false);
  const [applying, markApplying, unmarkApplying] = useIdSet();
  const [deleting, markDeleting, unmarkDeleting] = useIdSet();
  const [copiedKey, copy] = useCopied<number>();

  async function createKey(row: QuickKeyRow) {
    // One row at a time, also for a second click before the buttons are disabled.
    if (creating.current) return;
    const { apiKeys, groups } = accountDataStore.getState();
    const match = matchQuickKeyRow(row.id, apiKeys, groups);
    if (match.key) return setMessage({ ok: false, text: `${row.id} Key 已存在` });
    if (!match.group) return setMessage({ ok: false, text: `未找到 ${row.id} 分组` });
    creating.current = true;
    setCreatingRow(row.id);
    setMessage(null);
    try {
      await createApiKey(row.id, match.group.id);
      await reloadKeys();
      setMessage({ ok: true, text: `${row.id} Key 已创建` });
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    } finally {
      creating.current = false;
      setCreatingRow(null);
    }
  }

  async function applyKey(row: QuickKeyRow, key: ApiKeyRecord) {
    markApplying(key.id);
    setMessage(null);
    try {
      await applyAgentConfig(row.id, key.key, row.model);
      await agentConfigs.reload();
      onKeyUsed(key.id);
      setMessage({ ok: true, text: `${row.label} 已使用 ${key.name}，模型 ${row.model}` });
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    } finally {
      unmarkApplying(key.id);
    }
  }

  async function removeKey(key: ApiKeyRecord) {
    markDeleting(key.id);
    setMessage(null);
    try {
      await deleteApiKey(key.id);
      await reloadKeys();
      setMessage({ ok: true, text: "Key 已删除" });
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    } finally {
      unmarkDeleting(key.id);
    }
  }

  const copyKey = (key: ApiKeyRecord) => void copy(key.id, key.key);

  return { creatingRow, applying, deleting, copiedKey, createKey, applyKey, removeKey, copyKey };
}

/**
 * "刷新" of today's usage: the keys first, then profile, invitation data,
 * statistics and per-key models together; the stored user follows the profile.
 */
export function useUsageRefresh(setMessage: SetMessage) {
  const [refreshing, setRefreshing] = useState(false);
  const running = useRef(false);

  async function refresh() {
    const { token, user } = authStore.getState();
    if (!token || !user || running.current) return;
    running.current = true;
    setRefreshing(true);
    setMessage(null);
    try {
      const account = accountDataStore.getState();
      await account.refreshKeys();
      await Promise.all([
        account.refreshProfile(),
        account.refreshAffiliate(),
        account.refreshStats(),
        account.refreshModelsByKey(),
      ]);
      copyProfileToStoredUser();
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    } finally {
      running.current = false;
      setRefreshing(false);
    }
  }

  return { refreshing, refresh };
}
