import { createStore, type StoreApi } from "zustand/vanilla";

// Stores kept in local storage as {"state": {...data fields}, "version": 0}.
// The record is read once, synchronously, when the store is created; every
// change writes the whole record; loading never writes.

export const STORE_VERSION = 0;

type Sanitizers<D> = { [K in keyof D]: (value: unknown) => D[K] | undefined };

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function loadRecord<D extends object>(key: string, defaults: D, fields: Sanitizers<D>): D {
  const state = { ...defaults };
  let text: string | null;
  try {
    text = storage()?.getItem(key) ?? null;
  } catch {
    return state;
  }
  if (text === null) return state;
  let record: unknown;
  try {
    record = JSON.parse(text);
  } catch {
    return state;
  }
  if (typeof record !== "object" || record === null) return state;
  const { version, state: stored } = record as { version?: unknown; state?: unknown };
  if (typeof version === "number" && version !== STORE_VERSION) return state;
  if (typeof stored !== "object" || stored === null) return state;
  for (const name of Object.keys(fields) as Array<keyof D>) {
    if (!(name in stored)) continue;
    const value = fields[name]((stored as Record<keyof D, unknown>)[name]);
    if (value !== undefined) state[name] = value;
  }
  return state;
}

export function writeRecord<D extends object>(key: string, data: D): void {
  try {
    storage()?.setItem(key, JSON.stringify({ state: data, version: STORE_VERSION }));
  } catch {
    // Local storage unavailable or full: the store keeps working in memory.
  }
}

/**
 * A vanilla store whose data fields (those named in `fields`) persist under
 * `key`. `actions` receives `set`/`get` and returns the operations.
 */
export function createPersistedStore<D extends object, A extends object>(
  key: string,
  initial: D,
  fields: Sanitizers<D>,
  actions: (set: StoreApi<D & A>["setState"], get: () => D & A) => A,
): StoreApi<D & A> {
  const store = createStore<D & A>()((set, get) => ({ ...initial, ...actions(set, get) }));
  store.subscribe((state) => {
    const data = {} as D;
    for (const name of Object.keys(fields) as Array<keyof D>) data[name] = state[name];
    writeRecord(key, data);
  });
  return store;
}

export const asText = (v: unknown) => (v === null || typeof v === "string" ? v : undefined);
export const asNumber = (v: unknown) =>
  v === null || (typeof v === "number" && Number.isFinite(v)) ? v : undefined;
export const asObject = <T>(v: unknown) =>
  v === null || (typeof v === "object" && !Array.isArray(v)) ? (v as T | null) : undefined;
