// The three account cards of the dashboard: the account, today's usage and the top-up.
import { Activity, CreditCard, User } from "lucide-react";
import type { ReactNode } from "react";
import { InviteCode, RedeemForm, Tile } from "../../components/account/AccountTiles";
import { useRedeem } from "../../hooks/useRedeem";
import { useInviteCode, useShownAccount } from "../../hooks/useShownAccount";
import { STATUS_CLEAR_MS } from "../../hooks/useStatusLine";
import { formatCount, formatMoney, toNumber } from "../../lib/helpers";
import { useAccountData } from "../../stores/accountDataStore";
import { authStore } from "../../stores/authStore";
import { DashCard, Pill } from "./ui";

function InfoRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 py-1.5 text-sm">
      <span className="shrink-0 text-[var(--aion-text-secondary)]">{label}</span>
      <span className="min-w-0 truncate text-right font-medium">{children}</span>
    </div>
  );
}

/** "账户信息": status, sign-out, the account's figures and the invitation code. */
export function AccountInfoCard() {
  const account = useShownAccount();
  const inviteCode = useInviteCode();
  return (
    <DashCard
      icon={User}
      title="账户信息"
      aside={
        <span className="flex items-center gap-2">
          <Pill tone="green">{account?.status || "active"}</Pill>
          <button
            type="button"
            // The section gives way to the sign-in panel, which drops its messages and fields.
            onClick={() => authStore.getState().logout()}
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
        <InviteCode code={inviteCode} className="min-w-0 flex-1 text-right" />
      </div>
    </DashCard>
  );
}

/** "今日用量" with its refresh button. */
export function UsageCard({
  refreshing,
  onRefresh,
}: {
  refreshing: boolean;
  onRefresh: () => void;
}) {
  const stats = useAccountData((s) => s.stats);
  return (
    <DashCard
      icon={Activity}
      title="今日用量"
      aside={
        <button
          type="button"
          disabled={refreshing}
          onClick={onRefresh}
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
  );
}

/** "充值": the balance, the redeem-code form and the shop button. */
export function TopUpCard() {
  const account = useShownAccount();
  const redeem = useRedeem({ refreshStats: true, clearAfterMs: STATUS_CLEAR_MS });
  return (
    <DashCard
      icon={CreditCard}
      title="充值"
      aside={<Pill tone="green">余额 {formatMoney(account?.balance)}</Pill>}
    >
      <RedeemForm redeem={redeem} />
    </DashCard>
  );
}
