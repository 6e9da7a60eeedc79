import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import { useAccountData } from "../../stores/accountDataStore";
import { AccountInfoCard, TopUpCard, UsageCard } from "./AccountCards";
import type { AgentConfigState } from "./hostData";
import { QuickKeysCard } from "./QuickKeysCard";
import { useQuickKeys, useUsageRefresh } from "./useAccountActions";

/** The signed-in account area of the dashboard. */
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
  const [message, setMessage] = useStatusLine(STATUS_CLEAR_MS);
  const quickKeys = useQuickKeys({ agentConfigs, onKeyUsed, setMessage });
  const usage = useUsageRefresh(setMessage);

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
        <AccountInfoCard />
        <UsageCard refreshing={usage.refreshing} onRefresh={() => void usage.refresh()} />
        <TopUpCard />
      </div>

      <QuickKeysCard
        quickKeys={quickKeys}
        agentConfigs={agentConfigs}
        usedKeyId={usedKeyId}
        message={message}
      />
    </div>
  );
}
