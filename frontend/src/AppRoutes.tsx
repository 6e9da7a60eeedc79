import { Route, Routes } from "react-router";
import { AppShell } from "./components/AppShell";
import { AccountLayout } from "./pages/account/AccountLayout";
import { AccountView } from "./pages/account/AccountView";
import { ApiKeysView } from "./pages/account/ApiKeysView";
import { LoginView } from "./pages/account/LoginView";
import { ModelsView } from "./pages/account/ModelsView";
import { RegisterView } from "./pages/account/RegisterView";
import { DashboardView } from "./pages/dashboard/DashboardView";
import { AgentConfigView } from "./pages/agent-config/AgentConfigView";
import { EnvironmentView } from "./pages/environment/EnvironmentView";
import { TerminalWorkbenchView } from "./pages/terminal/TerminalWorkbenchView";
import { SessionHistoryView } from "./pages/history/SessionHistoryView";
import { SkillsView } from "./pages/skills/SkillsView";
import { LaunchpadView } from "./pages/launchpad/LaunchpadView";

/** The route table. There is deliberately no fallback route. */
export function AppRoutes() {
  return (
    <Routes>
      <Route element={<AppShell />}>
        <Route index element={<DashboardView />} />
        <Route path="environment" element={<EnvironmentView />} />
        <Route path="vantrel" element={<AccountLayout />}>
          <Route index element={<LoginView />} />
          <Route path="register" element={<RegisterView />} />
          <Route path="account" element={<AccountView />} />
          <Route path="keys" element={<ApiKeysView />} />
          <Route path="models" element={<ModelsView />} />
        </Route>
        <Route path="agent-config" element={<AgentConfigView />} />
        <Route path="session-history" element={<SessionHistoryView />} />
        <Route path="skills" element={<SkillsView />} />
        <Route path="terminal" element={<TerminalWorkbenchView />} />
        <Route path="launchpad" element={<LaunchpadView />} />
      </Route>
    </Routes>
  );
}
