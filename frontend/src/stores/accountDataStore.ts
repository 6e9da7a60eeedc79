import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import type {
  AffiliateRecord,
  ApiKeyRecord,
  GroupRecord,
  KeyList,
  ModelEntry,
  UsageStats,
  UserRecord,
} from "../lib/account";
import {
  fetchModelsForKey,
  getAffiliate,
  getDashboardStats,
  getProfile,
  listApiKeys,
  listAvailableGroups,
} from "./accountClient";
import { authStore } from "./authStore";

export interface AccountData {
  apiKeys: ApiKeyRecord[] | null;
  apiKeyTotal: number;
  groups: GroupRecord[] | null;
  models: ModelEntry[] | null;
  modelsByKey: Record<string, ModelEntry[]>;
  profile: UserRecord | null;
  affiliate: AffiliateRecord | null;
  stats: UsageStats | null;
  keysChecked: boolean;
  groupsChecked: boolean;
  modelsChecked: boolean;
  modelsByKeyChecked: boolean;
  profileChecked: boolean;
  affiliateChecked: boolean;
  statsChecked: boolean;
  error: string | null;
}

export interface AccountActions {
  ensureKeys(): Promise<void>;
  refreshKeys(): Promise<void>;
  ensureGroups(): Promise<void>;
  ensureModels(): Promise<void>;
  refreshModels(): Promise<void>;
  ensureProfile(): Promise<void>;
  refreshProfile(): Promise<void>;
  ensureAffiliate(): Promise<void>;
  refreshAffiliate(): Promise<void>;
  ensureStats(): Promise<void>;
  refreshStats(): Promise<void>;
  ensureModelsByKey(): Promise<void>;
  refreshModelsByKey(): Promise<void>;
  /** Forgets everything loaded, including loads still running. */
  reset(): void;
}

export type AccountDataState = AccountData & AccountActions;

const EMPTY: AccountData = {
  apiKeys: null,
  apiKeyTotal: 0,
  groups: null,
  models: null,
  modelsByKey: {},
  profile: null,
  affiliate: null,
  stats: null,
  keysChecked: false,
  groupsChecked: false,
  modelsChecked: false,
  modelsByKeyChecked: false,
  profileChecked: false,
  affiliateChecked: false,
  statsChecked: false,
  error: null,
};

type CheckedFlag = {
  [K in keyof AccountData]: AccountData[K] extends boolean ? K : never;
}[keyof AccountData];

interface LoadKind {
  checked: CheckedFlag;
  request: () => Promise<Partial<AccountData>>;
}

function keysFields(list: KeyList): Partial<AccountData> {
  return { apiKeys: list.items, apiKeyTotal: list.total };
}

const LOADS = {
  keys: { checked: "keysChecked", request: async () => keysFields(await listApiKeys()) },
  groups: {
    checked: "groupsChecked",
    request: async () => ({ groups: await listAvailableGroups() }),
  },
  models: {
    checked: "modelsChecked",
    request: async () => ({ models: await fetchModelsForKey() }),
  },
  profile: {
    checked: "profileChecked",
    request: async () => ({ profile: await getProfile() }),
  },
  affiliate: {
    checked: "affiliateChecked",
    request: async () => ({ affiliate: await getAffiliate() }),
  },
  stats: {
    checked: "statsChecked",
    request: async () => ({ stats: await getDashboardStats() }),
  },
} satisfies Record<string, LoadKind>;

type LoadName = keyof typeof LOADS;

/** "ApiError: <message>" for an error (also with an empty message); plain text as it is. */
function loadErrorText(err: unknown): string {
  return err instanceof Error ? `${err.name}: ${err.message}` : String(err);
}

export const accountDataStore = createStore<AccountDataState>()((set, get) => {
  // Loads started before a reset belong to another sign-in: their results are dropped.
  let generation = 0;
  let running = new Map<string, Promise<void>>();

  function track(name: string, work: Promise<void>): Promise<void> {
    const map = running;
    const job = work.finally(() => {
      if (map.get(name) === job) map.delete(name);
    });
    map.set(name, job);
    return job;
  }

  function load(name: LoadName, ensure: boolean): Promise<void> {
    const kind: LoadKind = LOADS[name];
    if (ensure && get()[kind.checked]) return Promise.resolve();
    const active = running.get(name);
    if (active) return active;
    const gen = generation;
    return track(
      name,
      kind.request().then(
        (fields) => {
          if (gen === generation) set({ ...fields, [kind.checked]: true });
        },
        (err: unknown) => {
          if (gen === generation) set({ error: loadErrorText(err), [kind.checked]: true });
        },
      ),
    );
  }

  async function loadModelsByKey(gen: number): Promise<void> {
    let keys = get().apiKeys;
    if (keys === null) {
      try {
        const list = await listApiKeys();
        if (gen !== generation) return;
        set({ ...keysFields(list), keysChecked: true });
        keys = list.items;
      } catch (err) {
        if (gen === generation) set({ error: loadErrorText(err), modelsByKeyChecked: true });
        return;
      }
    }
    const active = keys.filter((k) => k.status === "active");
    const lists = await Promise.all(
      active.map((k) => fetchModelsForKey(k.key).catch((): ModelEntry[] => [])),
    );
    if (gen !== generation) return;
    const modelsByKey: Record<string, ModelEntry[]> = {};
    active.forEach((k, i) => (modelsByKey[String(k.id)] = lists[i] ?? []));
    set({ modelsByKey, models: lists[0] ?? [], modelsByKeyChecked: true });
  }

  async function modelsByKey(ensure: boolean): Promise<void> {
    if (ensure && get().modelsByKeyChecked) return;
    const active = running.get("modelsByKey");
    if (active) {
      await active;
      if (ensure) return;
    }
    // A refresh runs a load of its own, after any that is still running.
    while (running.get("modelsByKey")) await running.get("modelsByKey");
    return track("modelsByKey", loadModelsByKey(generation));
  }

  return {
    ...EMPTY,
    ensureKeys: () => load("keys", true),
    refreshKeys: () => load("keys", false),
    ensureGroups: () => load("groups", true),
    ensureModels: () => load("models", true),
    refreshModels: () => load("models", false),
    ensureProfile: () => load("profile", true),
    refreshProfile: () => load("profile", false),
    ensureAffiliate: () => load("affiliate", true),
    refreshAffiliate: () => load("affiliate", false),
    ensureStats: () => load("stats", true),
    refreshStats: () => load("stats", false),
    ensureModelsByKey: () => modelsByKey(true),
    refreshModelsByKey: () => modelsByKey(false),
    reset() {
      generation += 1;
      running = new Map();
      set({ ...EMPTY, modelsByKey: {} });
    },
  };
});

function userIdentity(user: UserRecord | null): string | null {
  if (!user) return null;
  if (user.id !== undefined && user.id !== null) return "id:" + String(user.id);
  if (typeof user.email === "string" && user.email) return "email:" + user.email.toLowerCase();
  return null;
}

// One account's data never shows for another: forget it on sign-out and when
// the signed-in user changes.
authStore.subscribe((state, previous) => {
  const signedOut = previous.token !== null && state.token === null;
  const before = userIdentity(previous.user);
  const after = userIdentity(state.user);
  const switched = before !== null && after !== null && before !== after;
  if (signedOut || switched) accountDataStore.getState().reset();
});

/** After the profile was loaded again, the stored user follows it (the expiry stays). */
export function copyProfileToStoredUser(): void {
  const { profile } = accountDataStore.getState();
  const { token, refreshToken, setAuth } = authStore.getState();
  if (profile && token) setAuth(token, refreshToken, profile);
}

export function useAccountData<T>(selector: (state: AccountDataState) => T): T {
  return useStore(accountDataStore, selector);
}
