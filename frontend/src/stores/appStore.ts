import { useStore } from "zustand";
import { SERVICE_ORIGIN } from "../lib/settings";
import { createPersistedStore, loadRecord } from "./persisted";

export interface AppData {
  vantrelBaseUrl: string;
}

export const APP_STORE_KEY = "app-store";

const DEFAULTS: AppData = { vantrelBaseUrl: SERVICE_ORIGIN };
const FIELDS = { vantrelBaseUrl: (v: unknown) => (typeof v === "string" ? v : undefined) };

export const appStore = createPersistedStore<AppData, object>(
  APP_STORE_KEY,
  // A stored base URL never wins: the field always holds the built-in origin.
  { ...loadRecord(APP_STORE_KEY, DEFAULTS, FIELDS), vantrelBaseUrl: SERVICE_ORIGIN },
  FIELDS,
  () => ({}),
);

export function useAppStore<T>(selector: (state: AppData) => T): T {
  return useStore(appStore, selector);
}
