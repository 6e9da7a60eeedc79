// The sign-in and registration forms of the sign-in page, the registration page
// and the dashboard's inline panel: one frame and one set of fields. Each
// field's element id is the caller's prefix followed by a fixed suffix.
import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import type { useRegistrationForm } from "../hooks/useRegistrationForm";
import { MAIL_DOMAINS } from "../lib/email";
import { inputClass, primaryButtonClass, secondaryButtonClass } from "./formStyles";

type RegistrationForm = ReturnType<typeof useRegistrationForm>;

export interface AuthLabels {
  email: string;
  password: string;
  confirm: string;
}

/** The labels of the account section's pages. */
export const PAGE_LABELS: AuthLabels = { email: "邮箱：", password: "密码：", confirm: "确认：" };

/** The labels of the dashboard's inline panel. */
export const PANEL_LABELS: AuthLabels = { email: "邮箱", password: "密码", confirm: "确认密码" };

/** The icon, title and line above a form of the account section's pages. */
export function AuthHeading({
  icon: Icon,
  title,
  line,
}: {
  icon: LucideIcon;
  title: string;
  line: string;
}) {
  return (
    <div>
      <h2 className="flex items-center gap-2 text-lg font-semibold">
        <Icon size={18} strokeWidth={2.2} />
        {title}
      </h2>
      <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">{line}</p>
    </div>
  );
}

/** A form with its submit button (its busy label while `busy`) and the error line below. */
export function AuthForm({
  onSubmit,
  busy,
  submitLabel,
  busyLabel,
  error,
  children,
}: {
  onSubmit: () => void;
  busy: boolean;
  submitLabel: string;
  busyLabel: string;
  error: string | null;
  children: ReactNode;
}) {
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
      className="auth-panel mx-auto w-full max-w-md space-y-4 p-5"
    >
      {children}
      <button type="submit" disabled={busy} className={`${primaryButtonClass} w-full`}>
        {busy ? busyLabel : submitLabel}
      </button>
      {error && <p className="text-sm break-all text-red-600">{error}</p>}
    </form>
  );
}

/** A labelled input, with what stands beside it (a picker, a button) and under it (a notice). */
function Field({
  id,
  label,
  value,
  onChange,
  type = "text",
  required = true,
  autoComplete,
  inputMode,
  placeholder,
  aside,
  below,
}: {
  id: string;
  label: ReactNode;
  value: string;
  onChange: (text: string) => void;
  type?: "text" | "email" | "password";
  required?: boolean;
  autoComplete?: string;
  inputMode?: "numeric";
  placeholder?: string;
  aside?: ReactNode;
  below?: ReactNode;
}) {
  return (
    <div className="space-y-1 text-sm">
      <label htmlFor={id}>{label}</label>
      <div className="flex gap-2">
        <input
          id={id}
          type={type}
          required={required}
          autoComplete={autoComplete}
          inputMode={inputMode}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          className={inputClass}
        />
        {aside}
      </div>
      {below}
    </div>
  );
}

/** E-mail and password of a sign-in. */
export function LoginFields({
  idPrefix,
  labels,
  email,
  onEmailChange,
  password,
  onPasswordChange,
}: {
  idPrefix: string;
  labels: AuthLabels;
  email: string;
  onEmailChange: (text: string) => void;
  password: string;
  onPasswordChange: (text: string) => void;
}) {
  return (
    <>
      <Field
        id={`${idPrefix}-email`}
        label={labels.email}
        type="email"
        autoComplete="email"
        value={email}
        onChange={onEmailChange}
      />
      <Field
        id={`${idPrefix}-password`}
        label={labels.password}
        type="password"
        autoComplete="current-password"
        value={password}
        onChange={onPasswordChange}
      />
    </>
  );
}

/**
 * The fields of a registration: the local part of the address with the
 * mail-domain picker, the verification code with its send button, countdown and
 * notice, the password twice and the optional invitation code.
 */
export function RegistrationFields({
  idPrefix,
  labels,
  form,
}: {
  idPrefix: string;
  labels: AuthLabels;
  form: RegistrationForm;
}) {
  return (
    <>
      <Field
        id={`${idPrefix}-email-name`}
        label={labels.email}
        autoComplete="username"
        value={form.localPart}
        onChange={form.changeLocalPart}
        aside={
          <select
            id={`${idPrefix}-email-domain`}
            aria-label="邮箱域名"
            value={form.domain}
            onChange={(e) => form.setDomain(e.target.value)}
            className="h-9 w-36 shrink-0 border border-gray-200 px-2 text-sm"
          >
            {MAIL_DOMAINS.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        }
      />
      <Field
        id={`${idPrefix}-verification-code`}
        label="邮箱验证码"
        inputMode="numeric"
        autoComplete="one-time-code"
        value={form.code}
        onChange={form.setCode}
        aside={
          <button
            id={`${idPrefix}-send-code`}
            type="button"
            disabled={!form.canSend}
            onClick={() => void form.sendCode()}
            className={`${secondaryButtonClass} w-32`}
          >
            {form.sendLabel}
          </button>
        }
        below={form.notice && <p className="text-xs text-emerald-600">{form.notice}</p>}
      />
      <Field
        id={`${idPrefix}-password`}
        label={labels.password}
        type="password"
        autoComplete="new-password"
        value={form.password}
        onChange={form.setPassword}
      />
      <Field
        id={`${idPrefix}-confirm-password`}
        label={labels.confirm}
        type="password"
        autoComplete="new-password"
        value={form.confirm}
        onChange={form.setConfirm}
      />
      <Field
        id={`${idPrefix}-invite-code`}
        label={
          <>
            邀请码 <span className="text-xs text-[var(--aion-text-tertiary)]">可不填写</span>
          </>
        }
        required={false}
        placeholder="没有邀请码可留空"
        value={form.inviteCode}
        onChange={form.setInviteCode}
      />
    </>
  );
}
