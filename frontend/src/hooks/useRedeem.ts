import { useState } from "react";
import { errorText } from "../lib/errors";
import { redeemCode } from "../stores/accountClient";
import { accountDataStore, copyProfileToStoredUser } from "../stores/accountDataStore";
import { useStatusLine } from "./useStatusLine";

/**
 * Redeeming a code: the trimmed code goes to the service; on success the field
 * empties, the result line shows the service's message (or "兑换成功"), the
 * profile and the invitation data (and with `refreshStats` the statistics) are
 * loaded again one after the other, and the stored user follows the profile.
 */
export function useRedeem({
  refreshStats,
  clearAfterMs,
}: {
  refreshStats: boolean;
  clearAfterMs?: number;
}) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useStatusLine(clearAfterMs);

  async function submit() {
    const trimmed = code.trim();
    if (!trimmed) return;
    setBusy(true);
    setResult(null);
    try {
      const { message } = await redeemCode(trimmed);
      setResult({ ok: true, text: message || "兑换成功" });
      setCode("");
      const account = accountDataStore.getState();
      await account.refreshProfile();
      await account.refreshAffiliate();
      if (refreshStats) await account.refreshStats();
      copyProfileToStoredUser();
    } catch (err) {
      setResult({ ok: false, text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

  return { code, setCode, busy, result, submit };
}
