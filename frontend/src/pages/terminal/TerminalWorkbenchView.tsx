import { useState } from "react";
import { StatusLine } from "../../components/StatusLine";
import type { ThemeMode } from "../../components/TerminalPaneHelpers";
import { useResumeFromRouter } from "./useResumeFromRouter";
import { useWorkbenchLaunch } from "./useWorkbenchLaunch";
import { WorkbenchTabStrip, WorkbenchTerminals } from "./WorkbenchTabs";
import { WorkbenchToolbar } from "./WorkbenchToolbar";
import { useWorkbenchStore } from "./workbenchStore";

export type { ResumeSession } from "./useWorkbenchLaunch";

function EmptyWorkbench() {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 rounded-xl border border-dashed border-gray-300 p-10 text-center">
      <h1 className="text-xl font-semibold">工作台</h1>
      <p className="text-sm text-gray-500">选择项目目录，点击上方按钮启动 Agent CLI</p>
    </div>
  );
}

/** The "/terminal" page: agent command lines in terminal tabs, filling the height left. */
export function TerminalWorkbenchView() {
  const tabs = useWorkbenchStore((s) => s.tabs);
  const activeTabId = useWorkbenchStore((s) => s.activeTabId);
  const [themeMode, setThemeMode] = useState<ThemeMode>("dark");
  const { starting, notice, startAgent, resume, closeTab } = useWorkbenchLaunch();
  useResumeFromRouter(resume);

  const activeTab = tabs.find((tab) => tab.tabId === activeTabId) ?? null;

  return (
    <section className="flex h-full min-h-[18rem] flex-col gap-3">
      <WorkbenchToolbar
        themeMode={themeMode}
        onThemeMode={setThemeMode}
        starting={starting}
        onStart={(agent) => void startAgent(agent)}
        onCloseActive={activeTab ? () => void closeTab(activeTab) : undefined}
      />
      <StatusLine status={notice} className="shrink-0" />
      {tabs.length > 0 ? (
        <div className="flex min-h-0 flex-1 flex-col">
          <WorkbenchTabStrip
            tabs={tabs}
            activeTabId={activeTabId}
            onClose={(tab) => void closeTab(tab)}
          />
          <WorkbenchTerminals tabs={tabs} activeTabId={activeTabId} themeMode={themeMode} />
        </div>
      ) : (
        <EmptyWorkbench />
      )}
    </section>
  );
}
