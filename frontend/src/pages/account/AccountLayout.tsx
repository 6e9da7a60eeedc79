import { User } from "lucide-react";
import { NavLink, Outlet, useNavigate } from "react-router";
import { useAuthStore } from "../../stores/authStore";

function tabClass({ isActive }: { isActive: boolean }) {
  return `inline-flex h-8 items-center rounded-lg px-3 text-sm font-medium whitespace-nowrap ${
    isActive
      ? "bg-[var(--aion-primary)] text-white"
      : "bg-[var(--aion-bg-3)] text-[var(--aion-text-secondary)] hover:bg-gray-200"
  }`;
}

/** Frame of the account section: header, tab bar and the child page. */
export function AccountLayout() {
  const token = useAuthStore((s) => s.token);
  const logout = useAuthStore((s) => s.logout);
  const navigate = useNavigate();

  function signOut() {
    logout();
    navigate("/vantrel", { replace: true });
  }

  return (
    <section className="vantrel-shell mx-auto max-w-5xl space-y-4">
      <div className="vantrel-card p-4 md:p-5">
        <p className="text-xs font-semibold tracking-[0.2em] text-[var(--aion-primary)] uppercase">
          Account Gateway
        </p>
        <h1 className="mt-1 flex items-center gap-2 text-xl font-semibold">
          <User size={20} strokeWidth={2.2} />
          用户信息
        </h1>
        <nav aria-label="用户信息导航" className="mt-4 flex flex-wrap items-center gap-2">
          {token ? (
            <>
              <NavLink to="/vantrel/account" className={tabClass}>
                账户
              </NavLink>
              <NavLink to="/vantrel/keys" className={tabClass}>
                API Key
              </NavLink>
              <NavLink to="/vantrel/models" className={tabClass}>
                可用模型
              </NavLink>
              <button
                type="button"
                onClick={signOut}
                className="inline-flex h-8 items-center rounded-lg bg-red-50 px-3 text-sm font-medium text-red-600 hover:bg-red-100"
              >
                退出登录
              </button>
            </>
          ) : (
            <>
              <NavLink to="/vantrel" end className={tabClass}>
                登录
              </NavLink>
              <NavLink to="/vantrel/register" className={tabClass}>
                注册
              </NavLink>
            </>
          )}
        </nav>
      </div>
      <Outlet />
    </section>
  );
}
