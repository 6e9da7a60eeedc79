import {
  AuthForm,
  LoginFields,
  PANEL_LABELS,
  RegistrationFields,
} from "../../components/AuthFields";
import type { AuthMode, useInlineSignIn } from "./useInlineSignIn";

const MODES: readonly { mode: AuthMode; label: string }[] = [
  { mode: "login", label: "登录" },
  { mode: "register", label: "注册" },
];

function switchClass(active: boolean) {
  return `h-8 flex-1 text-sm font-medium ${
    active
      ? "bg-emerald-600 text-white"
      : "bg-transparent text-[var(--aion-text-secondary)] hover:bg-white/80"
  }`;
}

/** The dashboard's sign-in and registration card; the page owns its state. */
export function AuthPanel({ signIn }: { signIn: ReturnType<typeof useInlineSignIn> }) {
  const { mode, registration } = signIn;
  const register = mode === "register";
  const form = register ? registration : signIn.login;

  return (
    <AuthForm
      onSubmit={signIn.submit}
      busy={form.busy}
      submitLabel={register ? "注册并登录" : "登录"}
      busyLabel={register ? "注册中..." : "登录中..."}
      error={form.error}
    >
      <div
        role="group"
        aria-label="登录或注册"
        className="flex gap-1 rounded-xl bg-[var(--aion-bg-3)] p-1"
      >
        {MODES.map(({ mode: m, label }) => (
          <button
            key={m}
            type="button"
            aria-pressed={mode === m}
            onClick={() => signIn.changeMode(m)}
            className={switchClass(mode === m)}
          >
            {label}
          </button>
        ))}
      </div>
      {register ? (
        <RegistrationFields
          idPrefix="dashboard-vantrel"
          labels={PANEL_LABELS}
          form={registration}
        />
      ) : (
        <LoginFields
          idPrefix="dashboard-vantrel"
          labels={PANEL_LABELS}
          email={signIn.loginEmail}
          onEmailChange={signIn.setLoginEmail}
          password={registration.password}
          onPasswordChange={registration.setPassword}
        />
      )}
    </AuthForm>
  );
}
