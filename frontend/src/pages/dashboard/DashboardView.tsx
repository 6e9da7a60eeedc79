import { User } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { useLoginForm } from "../../hooks/useLoginForm";
import { useRegistrationForm } from "../../hooks/useRegistrationForm";
import { getAgentConfigs, getAppVersion, type AgentConfigs } from "../../lib/host";
import { accountDataStore } from "../../stores/accountDataStore";
import { useAuthStore } from "../../stores/authStore";
import { envStore } from "../../stores/envStore";
import { AccountSection, type AgentConfigState } from "./AccountSection";
import { AuthPanel, type AuthMode } from "./AuthPanel";
import { StatusSection } from "./StatusSection";
import { SectionHeader } from "./ui";
import type { UpdateCardAction } from "./updateCard";
import { updateStore, useUpdateStore } from "../../stores/updateStore";

/** The running version, or null until (and unless) the host tells it. */
function useRunningVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let left = false;
    getAppVersion().then(
      (v) => {
        if (!left && typeof v === "string") setVersion(v);
      },
      () => {},
    );
    return () => {
      left = true;
    };
  }, []);
  return version;
}

/** The agents' configurations on disk; an empty map when they cannot be read. */
function useAgentConfigs(): AgentConfigState {
  const [configs, setConfigs] = useState<AgentConfigs>({});
  const [loading, setLoading] = useState(false);
  // Only the latest read decides: an older answer that arrives late is dropped.
  const latest = useRef(0);

  const reload = useCallback(async () => {
    const seq = ++latest.current;
    setLoading(true);
    let next: AgentConfigs = {};
    try {
      const reply = await getAgentConfigs();
      if (reply && typeof reply === "object") next = reply;
    } catch {
      // Read as nothing configured.
    }
    if (seq !== latest.current) return;
    setConfigs(next);
    setLoading(false);
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { configs, loading, reload };
}

export function DashboardView() {
  const signedIn = useAuthStore((s) => Boolean(s.token && s.user));
  const runningVersion = useRunningVersion();
  const agentConfigs = useAgentConfigs();
  const [usedKeyId, setUsedKeyId] = useState<number | null>(null);
  const update = useUpdateStore(
    useShallow((s) => ({
      update: s.update,
      stage: s.stage,
      errorMessage: s.errorMessage,
      checking: s.checking,
    })),
  );
  const runUpdateAction = (action: UpdateCardAction) => void updateStore.getState()[action]();

  // Inline sign-in and registration panel.
  const [mode, setMode] = useState<AuthMode>("login");
  const [loginEmail, setLoginEmail] = useState("");
  const loginForm = useLoginForm(() => afterSignIn());
  const registration = useRegistrationForm(() => afterSignIn());

  function afterSignIn() {
    registration.setPassword("");
    registration.setConfirm("");
    registration.setCode("");
    registration.setInviteCode("");
    registration.setNotice(null);
    const account = accountDataStore.getState();
    void Promise.all([
      account.refreshProfile(),
      account.refreshAffiliate(),
      account.refreshStats(),
      account.refreshKeys(),
      account.refreshModelsByKey(),
    ]);
  }

  function changeMode(next: AuthMode) {
    setMode(next);
    loginForm.setError(null);
    registration.setError(null);
    registration.setNotice(null);
  }

  function submit(event: FormEvent) {
    event.preventDefault();
    if (mode === "register") void registration.submit();
    else void loginForm.submit(loginEmail, registration.password);
  }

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
          <AuthPanel
            mode={mode}
            onModeChange={changeMode}
            loginEmail={loginEmail}
            onLoginEmailChange={setLoginEmail}
            loginForm={loginForm}
            registration={registration}
            onSubmit={submit}
          />
        )}
      </section>
    </div>
  );
}
