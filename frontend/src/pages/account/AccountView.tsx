import { CreditCard, Server, User } from "lucide-react";
import { useEffect, useState } from "react";
import { useCopied } from "../../hooks/useCopied";
import { useStatusLine } from "../../hooks/useStatusLine";
import { StatusLine } from "../../components/StatusLine";
import { redeemCode } from "../../lib/account";
import { errorText } from "../../lib/errors";
import {
  actionButtonClass,
  formatCount,
  formatMoney,
  SHOP_PAGE_URL,
  toNumber,
} from "../../lib/helpers";
import { openExternal } from "../../lib/host";
import { accountDataStore, useAccountData } from "../../stores/accountDataStore";
import { authStore, useAuthStore } from "../../stores/authStore";
import { inputClass, primaryButtonClass, secondaryButtonClass, VantrelCard } from "./VantrelCard";

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-xl bg-gray-50 p-3">
      <div className="text-xs text-[var(--aion-text-secondary)]">{label}</div>
      <div className="mt-1 truncate text-lg font-semibold">{value}</div>
    </div>
  );
}

export function AccountView() {
  const profile = useAccountData((s) => s.profile);
  const affiliate = useAccountData((s) => s.affiliate);
  const stats = useAccountData((s) => s.stats);
  const storedUser = useAuthStore((s) => s.user);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useStatusLine();
  const [copied, copy] = useCopied<"aff">();

  useEffect(() => {
    const account = accountDataStore.getState();
    void account.ensureProfile();
    void account.ensureAffiliate();
    void account.ensureStats();
  }, []);

  const user = profile ?? storedUser;
  const affCode = typeof affiliate?.aff_code === "string" ? affiliate.aff_code : "";

  async function redeem() {
    const trimmed = code.trim();
    if (!trimmed) return;
    setBusy(true);
    setStatus(null);
    try {
      const reply = await redeemCode(trimmed);
      const message = typeof reply?.message === "string" ? reply.message : "";
      setStatus({ ok: true, text: message || "兑换成功" });
      setCode("");
      const account = accountDataStore.getState();
      await account.refreshProfile();
      await account.refreshAffiliate();
      const fresh = accountDataStore.getState().profile;
      const { token, refreshToken, setAuth } = authStore.getState();
      if (fresh && token) setAuth(token, refreshToken, fresh);
    } catch (err) {
      setStatus({ ok: false, text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

  const requests = stats?.today_requests;

  return (
    <div className="space-y-4">
      <VantrelCard icon={User} title="账户信息" line="登录后默认进入这里查看余额和用量。">
        <dl className="grid gap-3 text-sm sm:grid-cols-3">
          <div className="min-w-0">
            <dt className="text-xs text-[var(--aion-text-secondary)]">邮箱</dt>
            <dd className="mt-1 truncate font-medium">{user?.email || "-"}</dd>
          </div>
          <div>
            <dt className="text-xs text-[var(--aion-text-secondary)]">余额</dt>
            <dd className="mt-1 font-medium">{formatMoney(user?.balance, 2)}</dd>
          </div>
          <div className="min-w-0">
            <dt className="text-xs text-[var(--aion-text-secondary)]">我的邀请码</dt>
            <dd className="mt-1 flex items-center gap-2">
              <span className="truncate font-mono">{affCode || "-"}</span>
              <button
                type="button"
                disabled={!affCode}
                onClick={() => void copy("aff", affCode)}
                className={actionButtonClass("copy", copied === "aff")}
              >
                {copied === "aff" ? "已复制" : "复制"}
              </button>
            </dd>
          </div>
        </dl>
      </VantrelCard>

      {stats && (
        <VantrelCard icon={Server} title="用量统计">
          <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
            <Tile
              label="今日请求"
              value={requests === undefined || requests === null ? "" : String(toNumber(requests))}
            />
            <Tile label="今日 Token" value={formatCount(stats.today_tokens)} />
            <Tile label="今日费用" value={formatMoney(stats.today_actual_cost, 4)} />
            <Tile label="总费用" value={formatMoney(stats.total_actual_cost, 4)} />
          </div>
        </VantrelCard>
      )}

      <VantrelCard icon={CreditCard} title="充值">
        <div className="flex flex-wrap gap-2">
          <input
            type="text"
            aria-label="兑换码"
            placeholder="输入兑换码"
            value={code}
            onChange={(e) => setCode(e.target.value)}
            className={`${inputClass} max-w-xs flex-1`}
          />
          <button
            type="button"
            disabled={busy || !code.trim()}
            onClick={() => void redeem()}
            className={primaryButtonClass}
          >
            {busy ? "兑换中..." : "兑换"}
          </button>
          <button
            type="button"
            onClick={() => void openExternal(SHOP_PAGE_URL).catch(() => {})}
            className={secondaryButtonClass}
          >
            购买
          </button>
        </div>
        <StatusLine status={status} className="mt-2" />
      </VantrelCard>
    </div>
  );
}
