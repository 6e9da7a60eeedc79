import { useStore } from "zustand";
import type { HeldTokens, UserRecord } from "../lib/account";
import { asNumber, asObject, asText, createPersistedStore, loadRecord } from "./persisted";

// The store holds the sign-in in the shape the account client takes it.
export type AuthData = Pick<HeldTokens, "token" | "refreshToken" | "tokenExpiresAt" | "user">;
export type AuthActions = Pick<HeldTokens, "setAuth" | "logout">;
export type AuthState = HeldTokens;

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
