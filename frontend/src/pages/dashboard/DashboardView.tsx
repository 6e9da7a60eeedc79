import { User } from "lucide-react";
import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { accountDataStore } from "../../stores/accountDataStore";
import { useAuthStore } from "../../stores/authStore";
import { envStore } from "../../stores/envStore";
import { updateStore, useUpdateStore } from "../../stores/updateStore";
import { AccountSection } from "./AccountSection";
import { AuthPanel } from "./AuthPanel";
import { useAgentConfigs, useRunningVersion } from "./hostData";
import { StatusSection } from "./StatusSection";
import { SectionHeader } from "./ui";
import type { UpdateCardAction } from "./updateCard";
import { useInlineSignIn } from "./useInlineSignIn";

export function DashboardView() {
  const signedIn = useAuthStore((s) => Boolean(s.token && s.user));
  const runningVersion = useRunningVersion();
  const agentConfigs = useAgentConfigs();
  const [usedKeyId, setUsedKeyId] = useState<number | null>(null);
  const signIn = useInlineSignIn();
  const update = useUpdateStore(
    useShallow((s) => ({
      update: s.update,
      stage: s.stage,
      errorMessage: s.errorMessage,
      checking: s.checking,
    })),
  );
  const runUpdateAction = (action: UpdateCardAction) => void updateStore.getState()[action]();

  useEffect(() => {
    envStore.getState().ensureChecked();
  }, []);

  useEffect(() => {
    if (!signedIn) return;
    const account = accountDataStore.getState();
    void account.ensureProfile();
    void account.ensureAffiliate();
    void account.ensureStats();
    void account.ensureKeys();
    void account.ensureGroups();
  }, [signedIn]);

  return (
    <div className="mx-auto max-w-7xl space-y-6">
      <StatusSection
        signedIn={signedIn}
        update={update}
        runningVersion={runningVersion}
        onUpdateAction={runUpdateAction}
      />
      <section aria-label="用户信息" className="space-y-3">
        <SectionHeader icon={User} title="用户信息" />
        {signedIn ? (
          <AccountSection
            agentConfigs={agentConfigs}
            usedKeyId={usedKeyId}
            onKeyUsed={setUsedKeyId}
          />
        ) : (
          <AuthPanel signIn={signIn} />
        )}
      </section>
    </div>
  );
}
