import { useEffect } from "react";
import { BrowserRouter } from "react-router";
import { AppRoutes } from "./AppRoutes";
import { UpdateBanner } from "./components/UpdateBanner";
import "./stores/appStore";
import { accountDataStore } from "./stores/accountDataStore";
import { useAuthStore } from "./stores/authStore";
import { envStore } from "./stores/envStore";

/** Start-up effects: the environment check once, and the account data at every new token. */
export function useStartupEffects() {
  const token = useAuthStore((s) => s.token);

  useEffect(() => {
    envStore.getState().ensureChecked();
  }, []);

  useEffect(() => {
    if (!token) return;
    const account = accountDataStore.getState();
    void account.refreshKeys().then(() => account.refreshModelsByKey());
  }, [token]);
}

export function AppRoot() {
  useStartupEffects();
  return (
    <BrowserRouter>
      <UpdateBanner />
      <AppRoutes />
    </BrowserRouter>
  );
}
