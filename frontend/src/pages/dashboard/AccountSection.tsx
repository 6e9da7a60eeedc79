import { Activity, CreditCard, KeyRound, User } from "lucide-react";
import { useRef, useState, type ReactNode } from "react";
import { StatusLine } from "../../components/StatusLine";
import { useCopied } from "../../hooks/useCopied";
import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import { createApiKey, deleteApiKey, redeemCode, type ApiKeyRecord } from "../../lib/account";
import { errorText } from "../../lib/errors";
import {
  actionButtonClass,
  formatCount,
  formatMoney,
  SHOP_PAGE_URL,
  toNumber,
} from "../../lib/helpers";
import { applyAgentConfig, openExternal, type AgentConfigs } from "../../lib/host";
import { accountDataStore, useAccountData } from "../../stores/accountDataStore";
import { authStore, useAuthStore } from "../../stores/authStore";
import { matchQuickKeyRow, QUICK_KEY_ROWS, quickKeyStatus, type QuickKeyRow } from "./quickKeys";
import { DashCard, Pill } from "./ui";

export interface AgentConfigState {
  configs: AgentConfigs;
  loading: boolean;
  reload: () => Promise<void>;
}

const inputClass = "h-9 w-full min-w-0 border border-gray-200 px-3 text-sm";
const primaryButtonClass =
  "inline-flex h-9 shrink-0 items-center justify-center bg-emerald-600 px-4 text-sm font-medium text-white disabled:opacity-55";
const secondaryButtonClass =
  "inline-flex h-9 shrink-0 items-center justify-center border bg-white px-4 text-sm font-medium disabled:opacity-55";

/** After the profile was reloaded, the stored user follows it (the expiry stays). */
function storeLoadedProfile() {
  const profile = accountDataStore.getState().profile;
  const { token, refreshToken, setAuth } = authStore.getState();
  if (profile && token) setAuth(token, refreshToken, profile);
}

/** Refreshes what a change of the key list touches, one after the other. */
async function reloadKeys() {
  const account = accountDataStore.getState();
  await account.refreshKeys();
  await account.refreshModelsByKey();
  await account.refreshStats();
}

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

function InfoRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 py-1.5 text-sm">
      <span className="shrink-0 text-[var(--aion-text-secondary)]">{label}</span>
      <span className="min-w-0 truncate text-right font-medium">{children}</span>
    </div>
  );
}

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="min-w-0 rounded-xl bg-gray-50 p-3">
      <div className="text-xs text-[var(--aion-text-secondary)]">{label}</div>
      <div className="mt-1 truncate text-base font-semibold">{value}</div>
    </div>
  );
}

export function AccountSection({
  agentConfigs,
  usedKeyId,
  onKeyUsed,
}: {
  agentConfigs: AgentConfigState;
  usedKeyId: number | null;
  onKeyUsed: (id: number) => void;
}) {
  const loadError = useAccountData((s) => s.error);
  const profile = useAccountData((s) => s.profile);
  const affiliate = useAccountData((s) => s.affiliate);
  const stats = useAccountData((s) => s.stats);
  const apiKeys = useAccountData((s) => s.apiKeys);
  const apiKeyTotal = useAccountData((s) => s.apiKeyTotal);
  const groups = useAccountData((s) => s.groups);
  const storedUser = useAuthStore((s) => s.user);

  const [message, setMessage] = useStatusLine(STATUS_CLEAR_MS);
  const [creatingRow, setCreatingRow] = useState<string | null>(null);
  const creating = useRef(false);
  const [applying, markApplying, unmarkApplying] = useIdSet();
  const [deleting, markDeleting, unmarkDeleting] = useIdSet();
  const [copiedKey, copyKey] = useCopied<number>();
  const [inviteCopied, copyInvite] = useCopied<"invite">();
  const [redeemText, setRedeemText] = useState("");
  const [redeemBusy, setRedeemBusy] = useState(false);
  const [redeemResult, setRedeemResult] = useStatusLine(STATUS_CLEAR_MS);
  const [refreshing, setRefreshing] = useState(false);
  const refreshRunning = useRef(false);

  const account = profile ?? storedUser;
  const affCode = typeof affiliate?.aff_code === "string" ? affiliate.aff_code : "";
  const activeCount =
    apiKeys !== null
      ? apiKeys.filter((k) => k.status === "active").length
      : toNumber(stats?.active_api_keys);

  async function createKey(row: QuickKeyRow) {
    // One row at a time, also for a second click before the buttons are disabled.
    if (creating.current) return;
    const { apiKeys: keys, groups: known } = accountDataStore.getState();
    const match = matchQuickKeyRow(row.id, keys, known);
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

  async function redeem() {
    const code = redeemText.trim();
    if (!code) return;
    setRedeemBusy(true);
    setRedeemResult(null);
    try {
      const reply = await redeemCode(code);
      const text = typeof reply?.message === "string" && reply.message ? reply.message : "兑换成功";
      setRedeemResult({ ok: true, text });
      setRedeemText("");
      const data = accountDataStore.getState();
      await data.refreshProfile();
      await data.refreshAffiliate();
      await data.refreshStats();
      storeLoadedProfile();
    } catch (err) {
      setRedeemResult({ ok: false, text: errorText(err) });
    } finally {
      setRedeemBusy(false);
    }
  }

  async function refreshUsage() {
    const { token, user } = authStore.getState();
    if (!token || !user || refreshRunning.current) return;
    refreshRunning.current = true;
    setRefreshing(true);
    setMessage(null);
    try {
      const data = accountDataStore.getState();
      await data.refreshKeys();
      await Promise.all([
        data.refreshProfile(),
        data.refreshAffiliate(),
        data.refreshStats(),
        data.refreshModelsByKey(),
      ]);
      storeLoadedProfile();
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    } finally {
      refreshRunning.current = false;
      setRefreshing(false);
    }
  }

  function signOut() {
    authStore.getState().logout();
    setMessage(null);
    setRedeemText("");
    setRedeemResult(null);
  }

  return (
    <div className="space-y-3">
      {loadError && (
        <div
          role="alert"
          className="rounded-xl border border-amber-200 bg-[var(--aion-warning-soft)] px-3 py-2 text-sm break-all text-amber-700"
        >
          {loadError}
        </div>
      )}

      <div className="grid grid-cols-1 gap-3 lg:grid-cols-[1fr_1fr_1.25fr]">
        <DashCard
          icon={User}
          title="账户信息"
          aside={
            <span className="flex items-center gap-2">
              <Pill tone="green">{account?.status || "active"}</Pill>
              <button
                type="button"
                onClick={signOut}
                className="inline-flex h-7 items-center rounded-[10px] bg-red-50 px-2.5 text-xs font-medium whitespace-nowrap text-red-600 hover:bg-red-100"
              >
                退出登录
              </button>
            </span>
          }
        >
          <div className="divide-y divide-[var(--aion-border-2)]">
            <InfoRow label="邮箱">{account?.email || "-"}</InfoRow>
            <InfoRow label="余额">{formatMoney(account?.balance)}</InfoRow>
            <InfoRow label="并发">{toNumber(account?.concurrency)}</InfoRow>
            <InfoRow label="累计充值">{formatMoney(account?.total_recharged)}</InfoRow>
          </div>
          <div className="mt-2 flex items-center gap-2 rounded-xl bg-[var(--aion-warning-soft)] px-3 py-2 text-sm">
            <span className="shrink-0 text-amber-700">我的邀请码</span>
            <span className="min-w-0 flex-1 truncate text-right font-mono">{affCode || "-"}</span>
            <button
              type="button"
              disabled={!affCode}
              onClick={() => void copyInvite("invite", affCode)}
              className={actionButtonClass("copy", inviteCopied === "invite")}
            >
              {inviteCopied === "invite" ? "已复制" : "复制"}
            </button>
          </div>
        </DashCard>

        <DashCard
          icon={Activity}
          title="今日用量"
          aside={
            <button
              type="button"
              disabled={refreshing}
              onClick={() => void refreshUsage()}
              className="inline-flex h-7 items-center border bg-white px-2.5 text-xs font-medium disabled:opacity-55"
            >
              {refreshing ? "刷新中" : "刷新"}
            </button>
          }
        >
          <div className="grid grid-cols-2 gap-2">
            <Tile label="请求" value={formatCount(stats?.today_requests)} />
            <Tile label="Token" value={formatCount(stats?.today_tokens)} />
            <Tile label="今日费用" value={formatMoney(stats?.today_actual_cost, 4)} />
            <Tile label="总费用" value={formatMoney(stats?.total_actual_cost, 4)} />
          </div>
        </DashCard>

        <DashCard
          icon={CreditCard}
          title="充值"
          aside={<Pill tone="green">余额 {formatMoney(account?.balance)}</Pill>}
        >
          <form
            className="flex flex-wrap gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void redeem();
            }}
          >
            <input
              type="text"
              aria-label="兑换码"
              placeholder="输入兑换码"
              value={redeemText}
              onChange={(e) => setRedeemText(e.target.value)}
              className={`${inputClass} min-w-[8rem] flex-1 basis-full sm:basis-0`}
            />
            <button
              type="submit"
              disabled={redeemBusy || !redeemText.trim()}
              className={`${primaryButtonClass} flex-1 sm:flex-none`}
            >
              {redeemBusy ? "兑换中..." : "兑换"}
            </button>
            <button
              type="button"
              onClick={() => void openExternal(SHOP_PAGE_URL).catch(() => {})}
              className={`${secondaryButtonClass} flex-1 sm:flex-none`}
            >
              购买
            </button>
          </form>
          <StatusLine status={redeemResult} className="mt-2 break-all" />
        </DashCard>
      </div>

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
          {QUICK_KEY_ROWS.map((row) => {
            const { group, key } = matchQuickKeyRow(row.id, apiKeys, groups);
            const status = quickKeyStatus(row, key, agentConfigs.configs, agentConfigs.loading);
            const used = key !== null && key.id === usedKeyId;
            const copied = key !== null && copiedKey === key.id;
            return (
              <li
                key={row.id}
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
                    disabled={
                      key !== null ||
                      creatingRow !== null ||
                      group === null ||
                      apiKeys === null ||
                      groups === null
                    }
                    onClick={() => void createKey(row)}
                    className={actionButtonClass("primary")}
                  >
                    {creatingRow === row.id ? "创建中..." : key ? "已创建" : "创建 Key"}
                  </button>
                  {row.agent && (
                    <button
                      type="button"
                      disabled={!key || applying.has(key.id)}
                      onClick={() => key && void applyKey(row, key)}
                      className={actionButtonClass("use", used)}
                    >
                      {key && applying.has(key.id) ? "配置中..." : used ? "已使用" : "使用 Key"}
                    </button>
                  )}
                  <button
                    type="button"
                    disabled={!key}
                    onClick={() => key && void copyKey(key.id, String(key.key ?? ""))}
                    className={actionButtonClass("copy", copied)}
                  >
                    {copied ? "已复制" : "复制 Key"}
                  </button>
                  <button
                    type="button"
                    disabled={!key || deleting.has(key.id)}
                    onClick={() => key && void removeKey(key)}
                    className={actionButtonClass("danger")}
                  >
                    {key && deleting.has(key.id) ? "删除中..." : "删除 Key"}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
        <StatusLine status={message} className="mt-2 break-all" />
      </DashCard>
    </div>
  );
}
