import type { UserRecord } from "../lib/account";
import { useAccountData } from "../stores/accountDataStore";
import { useAuthStore } from "../stores/authStore";

/** The account the pages show: the loaded profile, else the stored user. */
export function useShownAccount(): UserRecord | null {
  const profile = useAccountData((s) => s.profile);
  const storedUser = useAuthStore((s) => s.user);
  return profile ?? storedUser;
}

/** The user's own invitation code; empty until it is loaded. */
export function useInviteCode(): string {
  return useAccountData((s) => s.affiliate?.aff_code ?? "");
}
