import { CreditCard, Server, User } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { InviteCode, RedeemForm, Tile } from "../../components/account/AccountTiles";
import { useRedeem } from "../../hooks/useRedeem";
import { useInviteCode, useShownAccount } from "../../hooks/useShownAccount";
import { formatCount, formatMoney, toNumber } from "../../lib/helpers";
import { accountDataStore, useAccountData } from "../../stores/accountDataStore";
import { VantrelCard } from "./VantrelCard";

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="min-w-0">
      <dt className="text-xs text-[var(--aion-text-secondary)]">{label}</dt>
      <dd className="mt-1 flex items-center gap-2 font-medium">{children}</dd>
    </div>
  );
}

export function AccountView() {
  const user = useShownAccount();
  const inviteCode = useInviteCode();
  const stats = useAccountData((s) => s.stats);
  const redeem = useRedeem({ refreshStats: false });

  useEffect(() => {
    const account = accountDataStore.getState();
    void account.ensureProfile();
    void account.ensureAffiliate();
    void account.ensureStats();
  }, []);

  const requests = stats?.today_requests;

  return (
    <div className="space-y-4">
      <VantrelCard icon={User} title="账户信息" line="登录后默认进入这里查看余额和用量。">
        <dl className="grid gap-3 text-sm sm:grid-cols-3">
          <Fact label="邮箱">
            <span className="truncate">{user?.email || "-"}</span>
          </Fact>
          <Fact label="余额">{formatMoney(user?.balance, 2)}</Fact>
          <Fact label="我的邀请码">
            <InviteCode code={inviteCode} className="font-normal" />
          </Fact>
        </dl>
      </VantrelCard>

      {stats && (
        <VantrelCard icon={Server} title="用量统计">
          <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
            <Tile
              large
              label="今日请求"
              value={requests === undefined || requests === null ? "" : String(toNumber(requests))}
            />
            <Tile large label="今日 Token" value={formatCount(stats.today_tokens)} />
            <Tile large label="今日费用" value={formatMoney(stats.today_actual_cost, 4)} />
            <Tile large label="总费用" value={formatMoney(stats.total_actual_cost, 4)} />
          </div>
        </VantrelCard>
      )}

      <VantrelCard icon={CreditCard} title="充值">
        <RedeemForm redeem={redeem} wide />
      </VantrelCard>
    </div>
  );
}
