import { Boxes, Gauge, History, MonitorPlay, type LucideIcon } from "lucide-react";
import { NavLink, Outlet } from "react-router";

export interface NavItem {
  to: string;
  label: string;
  hint: string;
  icon: LucideIcon;
}

export const NAV_ITEMS: NavItem[] = [
  { to: "/", label: "仪表盘", hint: "账户与系统状态", icon: Gauge },
  { to: "/skills", label: "技能仓库", hint: "下载并安装技能", icon: Boxes },
  { to: "/session-history", label: "历史记录", hint: "恢复 Agent 对话", icon: History },
  { to: "/terminal", label: "工作台", hint: "启动 Agent CLI", icon: MonitorPlay },
];

function Brand() {
  return (
    <div className="flex min-w-0 items-center gap-3">
      <span className="aion-brand-mark">C</span>
      <div className="min-w-0">
        <div className="truncate text-sm font-semibold">Corvel Agent 助手</div>
        <div className="truncate text-xs text-[var(--aion-text-secondary)]">本地 AI 工作台</div>
      </div>
    </div>
  );
}

const itemBase =
  "group flex items-center gap-3 rounded-xl border outline-none " +
  "focus-visible:ring-2 focus-visible:ring-[var(--aion-primary)] focus-visible:ring-offset-1";

function itemLook(active: boolean) {
  return active
    ? "border-[var(--aion-primary)] bg-[var(--aion-primary-soft)] text-[var(--aion-text-primary)]"
    : "border-transparent text-[var(--aion-text-secondary)] hover:bg-white/70";
}

function SideNav() {
  return (
    <aside className="aion-shell-nav hidden h-screen flex-col border-r lg:flex">
      <div className="border-b border-[var(--aion-border-2)] px-5 py-5">
        <Brand />
      </div>
      <nav aria-label="Primary navigation" className="flex flex-col gap-1.5 p-3">
        {NAV_ITEMS.map(({ to, label, hint, icon: Icon }) => (
          <NavLink
            key={to}
            to={to}
            end={to === "/"}
            className={({ isActive }) => `${itemBase} ${itemLook(isActive)} px-2.5 py-2`}
          >
            {({ isActive }) => (
              <>
                <span
                  className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${
                    isActive
                      ? "bg-white text-[var(--aion-primary)]"
                      : "bg-[var(--aion-bg-3)] text-[var(--aion-text-secondary)]"
                  }`}
                >
                  <Icon size={17} strokeWidth={2.2} />
                </span>
                <span className="min-w-0">
                  <span className="block truncate text-sm font-medium">{label}</span>
                  <span
                    className={`block truncate text-xs ${
                      isActive ? "text-[var(--aion-primary)]" : "text-[var(--aion-text-tertiary)]"
                    }`}
                  >
                    {hint}
                  </span>
                </span>
              </>
            )}
          </NavLink>
        ))}
      </nav>
    </aside>
  );
}

function TopNav() {
  return (
    <header className="aion-shell-nav z-20 shrink-0 border-b backdrop-blur-md lg:hidden">
      <div className="px-4 pt-3">
        <Brand />
      </div>
      <nav aria-label="Primary navigation" className="flex gap-1.5 overflow-x-auto px-3 py-2">
        {NAV_ITEMS.map(({ to, label, icon: Icon }) => (
          <NavLink
            key={to}
            to={to}
            end={to === "/"}
            className={({ isActive }) =>
              `${itemBase} ${itemLook(isActive)} shrink-0 gap-2 px-3 py-1.5 text-sm whitespace-nowrap`
            }
          >
            <Icon size={16} strokeWidth={2.2} />
            <span className="font-medium">{label}</span>
          </NavLink>
        ))}
      </nav>
    </header>
  );
}

// The content area scrolls by itself below the navigation, so a page can fill the height that
// is left (the workbench's terminal does); while the update banner shows, the content ends
// above it.
const CONTENT =
  "min-h-0 min-w-0 flex-1 overflow-y-auto p-4 md:p-6 lg:h-screen " +
  "pb-[calc(1rem+var(--aion-banner-space,0px))] md:pb-[calc(1.5rem+var(--aion-banner-space,0px))]";

/** The frame of every page: navigation and the content area. */
export function AppShell() {
  return (
    <div className="aion-app flex h-screen flex-col lg:grid lg:grid-cols-[17rem_minmax(0,1fr)]">
      <SideNav />
      <TopNav />
      <main className={CONTENT}>
        <Outlet />
      </main>
    </div>
  );
}
