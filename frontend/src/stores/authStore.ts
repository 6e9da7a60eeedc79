import { useStore } from "zustand";
import type { UserRecord } from "../lib/account";
import { asNumber, asObject, asText, createPersistedStore, loadRecord } from "./persisted";

export interface AuthData {
  token: string | null;
  refreshToken: string | null;
  tokenExpiresAt: number | null;
  user: UserRecord | null;
}

export interface AuthActions {
  setAuth(
    token: string,
    refreshToken: string | null,
    user?: UserRecord | null,
    expiresInSeconds?: number | null,
  ): void;
  logout(): void;
}

export type AuthState = AuthData & AuthActions;

const DEFAULTS: AuthData = { token: null, refreshToken: null, tokenExpiresAt: null, user: null };

const FIELDS = {
  token: asText,
  refreshToken: asText,
  tokenExpiresAt: asNumber,
  user: (v: unknown) => asObject<UserRecord>(v),
};

export const AUTH_STORE_KEY = "auth-store";

export const authStore = createPersistedStore<AuthData, AuthActions>(
  AUTH_STORE_KEY,
  loadRecord(AUTH_STORE_KEY, DEFAULTS, FIELDS),
  FIELDS,
  (set) => ({
    setAuth(token, refreshToken, user, expiresInSeconds) {
      set((state) => ({
        token,
        refreshToken,
        user: user ? user : state.user,
        tokenExpiresAt:
          typeof expiresInSeconds === "number" && expiresInSeconds > 0
            ? Date.now() + expiresInSeconds * 1000
            : state.tokenExpiresAt,
      }));
    },
    logout() {
      set({ ...DEFAULTS });
    },
  }),
);

export function useAuthStore<T>(selector: (state: AuthState) => T): T {
  return useStore(authStore, selector);
}
