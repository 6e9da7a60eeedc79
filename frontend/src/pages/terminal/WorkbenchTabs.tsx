import type { KeyboardEvent } from "react";
import { TerminalPane } from "../../components/TerminalPane";
import { movedIndex } from "../../lib/keyboard";
import { TERMINAL_THEMES, type ThemeMode } from "../../components/TerminalPaneHelpers";
import { workbenchStore, type WorkbenchTab } from "./workbenchStore";

const tabId = (tab: WorkbenchTab) => `workbench-tab-${tab.tabId}`;
const panelId = (tab: WorkbenchTab) => `workbench-panel-${tab.tabId}`;

export interface WorkbenchTabsProps {
  tabs: WorkbenchTab[];
  activeTabId: number | null;
  onClose: (tab: WorkbenchTab) => void;
}

/**
 * One entry per tab, the active one highlighted. The strip is one Tab stop (the active tab);
 * the arrow keys, Home and End move between tabs, each close button is a Tab stop of its own.
 */
export function WorkbenchTabStrip({ tabs, activeTabId, onClose }: WorkbenchTabsProps) {
  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const buttons = [...event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')];
    const index = buttons.indexOf(event.target as HTMLElement);
    if (index < 0) return;
    const next = movedIndex(event.key, index, buttons.length, "horizontal");
    const tab = next === null ? undefined : tabs[next];
    if (next === null || !tab) return;
    event.preventDefault();
    buttons[next]?.focus();
    workbenchStore.getState().setActiveTabId(tab.tabId);
  }

  return (
    <div
      role="tablist"
      aria-label="终端"
      onKeyDown={onKeyDown}
      className="flex shrink-0 gap-1 overflow-x-auto"
    >
      {tabs.map((tab) => {
        const active = tab.tabId === activeTabId;
        return (
          <div
            key={tab.tabId}
            className={`flex shrink-0 items-center rounded-t-lg border text-sm ${active ? "border-emerald-500 bg-emerald-50 font-medium text-emerald-700" : "border-gray-200 bg-white text-gray-600"}`}
          >
            <button
              type="button"
              role="tab"
              id={tabId(tab)}
              aria-selected={active}
              aria-controls={panelId(tab)}
              tabIndex={active ? 0 : -1}
              title={`${tab.label} - ${tab.cwd}`}
              onClick={() => workbenchStore.getState().setActiveTabId(tab.tabId)}
              className="rounded-t-lg py-1.5 pr-1 pl-3 outline-none focus-visible:ring-2 focus-visible:ring-emerald-500"
            >
              <span>{tab.exited ? `${tab.label} (已结束)` : tab.label}</span>
            </button>
            <button
              type="button"
              aria-label={`Close ${tab.label}`}
              onClick={() => onClose(tab)}
              className="mr-1.5 flex h-5 w-5 items-center justify-center rounded text-gray-500 hover:bg-gray-200"
            >
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}

export interface WorkbenchTerminalsProps {
  tabs: WorkbenchTab[];
  activeTabId: number | null;
  themeMode: ThemeMode;
}

/** One pane per tab, all alive, only the active one shown; the area fills the height left. */
export function WorkbenchTerminals({ tabs, activeTabId, themeMode }: WorkbenchTerminalsProps) {
  return (
    <div
      data-testid="terminal-area"
      className="relative min-h-[8rem] flex-1 overflow-hidden rounded-b-lg"
      style={{ background: TERMINAL_THEMES[themeMode].palette.background }}
    >
      {tabs.map((tab) => {
        const active = tab.tabId === activeTabId;
        return (
          <div
            key={tab.tabId}
            id={panelId(tab)}
            role="tabpanel"
            aria-labelledby={tabId(tab)}
            className={`absolute inset-0 p-2 ${active ? "" : "hidden"}`}
            aria-hidden={!active}
          >
            <TerminalPane
              terminalId={tab.terminalId}
              themeMode={themeMode}
              isActive={active}
              onExit={() => workbenchStore.getState().markTabExited(tab.tabId)}
            />
          </div>
        );
      })}
    </div>
  );
}
