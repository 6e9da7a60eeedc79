import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export interface WorkbenchTab {
  tabId: number;
  /** The host's terminal id. */
  terminalId: number;
  label: string;
  cwd: string;
  exited?: boolean;
}

export interface WorkbenchData {
  tabs: WorkbenchTab[];
  activeTabId: number | null;
  autoMode: boolean;
  projectPath: string;
  nextTabId: number;
}

export interface WorkbenchActions {
  addTab(tab: Omit<WorkbenchTab, "tabId">): WorkbenchTab;
  removeTab(tabId: number): void;
  markTabExited(tabId: number): void;
  setActiveTabId(tabId: number | null): void;
  setAutoMode(autoMode: boolean): void;
  setProjectPath(projectPath: string): void;
}

export type WorkbenchState = WorkbenchData & WorkbenchActions;

export const INITIAL_WORKBENCH: WorkbenchData = {
  tabs: [],
  activeTabId: null,
  autoMode: false,
  projectPath: "",
  nextTabId: 1,
};

/** The workbench's tabs and settings, in memory for the life of the page. */
export const workbenchStore = createStore<WorkbenchState>()((set, get) => ({
  ...INITIAL_WORKBENCH,

  addTab(tab) {
    const stored: WorkbenchTab = { ...tab, tabId: get().nextTabId };
    set((state) => ({
      tabs: [...state.tabs, stored],
      activeTabId: stored.tabId,
      nextTabId: state.nextTabId + 1,
    }));
    return stored;
  },

  removeTab(tabId) {
    const { tabs, activeTabId } = get();
    const index = tabs.findIndex((tab) => tab.tabId === tabId);
    if (index < 0) return;
    const rest = tabs.filter((tab) => tab.tabId !== tabId);
    let nextActive = activeTabId;
    if (activeTabId === tabId) {
      nextActive =
        rest.length === 0 ? null : (rest[Math.min(index, rest.length - 1)]?.tabId ?? null);
    }
    set({ tabs: rest, activeTabId: nextActive });
  },

  markTabExited(tabId) {
    set((state) => ({
      tabs: state.tabs.map((tab) => (tab.tabId === tabId ? { ...tab, exited: true } : tab)),
    }));
  },

  setActiveTabId: (activeTabId) => set({ activeTabId }),
  setAutoMode: (autoMode) => set({ autoMode }),
  setProjectPath: (projectPath) => set({ projectPath }),
}));

export function useWorkbenchStore<T>(selector: (state: WorkbenchState) => T): T {
  return useStore(workbenchStore, selector);
}
