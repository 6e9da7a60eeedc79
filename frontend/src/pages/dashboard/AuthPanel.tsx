import type { FormEvent } from "react";
import type { useLoginForm } from "../../hooks/useLoginForm";
import type { useRegistrationForm } from "../../hooks/useRegistrationForm";
import {
  EmailDomainField,
  InviteCodeField,
  VerificationCodeField,
} from "../../components/RegistrationFields";
import { inputClass } from "../account/VantrelCard";

export type AuthMode = "login" | "register";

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
        <EmailDomainField
          idPrefix="dashboard-vantrel"
          label="邮箱"
          form={registration}
          inputClass={inputClass}
        />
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
        <VerificationCodeField
          idPrefix="dashboard-vantrel"
          form={registration}
          inputClass={inputClass}
          buttonClass="inline-flex h-9 w-32 shrink-0 items-center justify-center border bg-white px-3 text-sm font-medium disabled:opacity-55"
        />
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
          <InviteCodeField
            idPrefix="dashboard-vantrel"
            form={registration}
            inputClass={inputClass}
          />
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
