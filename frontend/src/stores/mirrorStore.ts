import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { getCurrentMirrors, hostErrorText, type CurrentMirrors } from "../lib/host";

export interface MirrorData {
  mirrors: CurrentMirrors | null;
  checked: boolean;
  loading: boolean;
  error: string | null;
}

export interface MirrorActions {
  /** Reads the mirrors once; resolves when that read has ended. */
  ensureChecked(): Promise<void>;
  /** Reads the mirrors again; shares a read that is still running. */
  refresh(): Promise<void>;
}

export type MirrorState = MirrorData & MirrorActions;

export const mirrorStore = createStore<MirrorState>()((set, get) => {
  let running: Promise<void> | null = null;

  function read(force: boolean): Promise<void> {
    if (!force && get().checked) return Promise.resolve();
    if (running) return running;
    set({ loading: true, error: null });
    running = getCurrentMirrors()
      .then(
        (mirrors) => set({ mirrors, checked: true }),
        (err: unknown) => set({ error: hostErrorText(err), checked: true }),
      )
      .finally(() => {
        set({ loading: false });
        running = null;
      });
    return running;
  }

  return {
    mirrors: null,
    checked: false,
    loading: false,
    error: null,
    ensureChecked: () => read(false),
    refresh: () => read(true),
  };
});

export function useMirrorStore<T>(selector: (state: MirrorState) => T): T {
  return useStore(mirrorStore, selector);
}
