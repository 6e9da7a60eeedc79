import { useState } from "react";
import { useLoginForm } from "../../hooks/useLoginForm";
import { useRegistrationForm } from "../../hooks/useRegistrationForm";
import { accountDataStore } from "../../stores/accountDataStore";

export type AuthMode = "login" | "register";

/**
 * State of the dashboard's inline sign-in and registration panel. Both modes
 * share the password; switching keeps what was typed and clears the error and
 * the notice. A success empties the secrets and loads the account's data.
 */
export function useInlineSignIn() {
  const [mode, setMode] = useState<AuthMode>("login");
  const [loginEmail, setLoginEmail] = useState("");
  const login = useLoginForm(() => afterSignIn());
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
    login.setError(null);
    registration.setError(null);
    registration.setNotice(null);
  }

  function submit() {
    if (mode === "register") void registration.submit();
    else void login.submit(loginEmail, registration.password);
  }

  return { mode, changeMode, loginEmail, setLoginEmail, login, registration, submit };
}
