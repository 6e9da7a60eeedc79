import { useState } from "react";
import { errorText, showErrorAlert } from "../lib/errors";
import { applyAuthResult, login } from "../stores/accountClient";

/**
 * The sign-in rules shared by the sign-in page and the dashboard's inline
 * panel: the e-mail as typed and the password go to the service, a success is
 * stored before `onSignedIn` runs, a failure raises the alert and fills the
 * error line. The caller owns the fields.
 */
export function useLoginForm(onSignedIn: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function submit(email: string, password: string) {
    setBusy(true);
    setError(null);
    try {
      applyAuthResult(await login(email, password));
      onSignedIn();
    } catch (err) {
      showErrorAlert("登录失败", err);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return { busy, error, setError, submit };
}
