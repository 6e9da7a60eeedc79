import type { FormEvent } from "react";
import type { useLoginForm } from "../../hooks/useLoginForm";
import type { useRegistrationForm } from "../../hooks/useRegistrationForm";
import { MAIL_DOMAINS } from "../../lib/email";

export type AuthMode = "login" | "register";

const inputClass = "h-9 w-full min-w-0 border border-gray-200 px-3 text-sm";

function switchClass(active: boolean) {
  return `h-8 flex-1 text-sm font-medium ${
    active
      ? "bg-emerald-600 text-white"
      : "bg-transparent text-[var(--aion-text-secondary)] hover:bg-white/80"
  }`;
}

/** The dashboard's sign-in and registration card; the page owns its state. */
export function AuthPanel({
  mode,
  onModeChange,
  loginEmail,
  onLoginEmailChange,
  loginForm,
  registration,
  onSubmit,
}: {
  mode: AuthMode;
  onModeChange: (mode: AuthMode) => void;
  loginEmail: string;
  onLoginEmailChange: (text: string) => void;
  loginForm: ReturnType<typeof useLoginForm>;
  registration: ReturnType<typeof useRegistrationForm>;
  onSubmit: (event: FormEvent) => void;
}) {
  const register = mode === "register";
  const busy = register ? registration.busy : loginForm.busy;
  const error = register ? registration.error : loginForm.error;
  const submitLabel = register ? (busy ? "注册中..." : "注册并登录") : busy ? "登录中..." : "登录";

  return (
    <form onSubmit={onSubmit} className="auth-panel mx-auto w-full max-w-md space-y-4 p-5">
      <div
        role="group"
        aria-label="登录或注册"
        className="flex gap-1 rounded-xl bg-[var(--aion-bg-3)] p-1"
      >
        {(["login", "register"] as const).map((m) => (
          <button
            key={m}
            type="button"
            aria-pressed={mode === m}
            onClick={() => onModeChange(m)}
            className={switchClass(mode === m)}
          >
            {m === "login" ? "登录" : "注册"}
          </button>
        ))}
      </div>

      {register ? (
        <div className="space-y-1 text-sm">
          <label htmlFor="dashboard-vantrel-email-name">邮箱</label>
          <div className="flex gap-2">
            <input
              id="dashboard-vantrel-email-name"
              type="text"
              required
              autoComplete="username"
              value={registration.localPart}
              onChange={(e) => registration.changeLocalPart(e.target.value)}
              className={inputClass}
            />
            <select
              id="dashboard-vantrel-email-domain"
              aria-label="邮箱域名"
              value={registration.domain}
              onChange={(e) => registration.setDomain(e.target.value)}
              className="h-9 w-36 shrink-0 border border-gray-200 px-2 text-sm"
            >
              {MAIL_DOMAINS.map((d) => (
                <option key={d} value={d}>
                  {d}
                </option>
              ))}
            </select>
          </div>
        </div>
      ) : (
        <label className="block space-y-1 text-sm">
          <span>邮箱</span>
          <input
            id="dashboard-vantrel-email"
            type="email"
            required
            autoComplete="email"
            value={loginEmail}
            onChange={(e) => onLoginEmailChange(e.target.value)}
            className={inputClass}
          />
        </label>
      )}

      {register && (
        <div className="space-y-1 text-sm">
          <label htmlFor="dashboard-vantrel-verification-code">邮箱验证码</label>
          <div className="flex gap-2">
            <input
              id="dashboard-vantrel-verification-code"
              type="text"
              required
              inputMode="numeric"
              autoComplete="one-time-code"
              value={registration.code}
              onChange={(e) => registration.setCode(e.target.value)}
              className={inputClass}
            />
            <button
              id="dashboard-vantrel-send-code"
              type="button"
              disabled={!registration.canSend}
              onClick={() => void registration.sendCode()}
              className="inline-flex h-9 w-32 shrink-0 items-center justify-center border bg-white px-3 text-sm font-medium disabled:opacity-55"
            >
              {registration.sendLabel}
            </button>
          </div>
          {registration.notice && <p className="text-xs text-emerald-600">{registration.notice}</p>}
        </div>
      )}

      <label className="block space-y-1 text-sm">
        <span>密码</span>
        <input
          id="dashboard-vantrel-password"
          type="password"
          required
          autoComplete={register ? "new-password" : "current-password"}
          value={registration.password}
          onChange={(e) => registration.setPassword(e.target.value)}
          className={inputClass}
        />
      </label>

      {register && (
        <>
          <label className="block space-y-1 text-sm">
            <span>确认密码</span>
            <input
              id="dashboard-vantrel-confirm-password"
              type="password"
              required
              autoComplete="new-password"
              value={registration.confirm}
              onChange={(e) => registration.setConfirm(e.target.value)}
              className={inputClass}
            />
          </label>
          <label className="block space-y-1 text-sm">
            <span>
              邀请码 <span className="text-xs text-[var(--aion-text-tertiary)]">可不填写</span>
            </span>
            <input
              id="dashboard-vantrel-invite-code"
              type="text"
              placeholder="没有邀请码可留空"
              value={registration.inviteCode}
              onChange={(e) => registration.setInviteCode(e.target.value)}
              className={inputClass}
            />
          </label>
        </>
      )}

      <button
        type="submit"
        disabled={busy}
        className="inline-flex h-9 w-full items-center justify-center bg-emerald-600 px-4 text-sm font-medium text-white disabled:opacity-55"
      >
        {submitLabel}
      </button>
      {error && <p className="text-sm break-all text-red-600">{error}</p>}
    </form>
  );
}
