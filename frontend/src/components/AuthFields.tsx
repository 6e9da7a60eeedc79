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

function TextField({
  id,
  label,
  type,
  value,
  onChange,
  autoComplete,
}: {
  id: string;
  label: string;
  type: "email" | "password";
  value: string;
  onChange: (text: string) => void;
  autoComplete: string;
}) {
  return (
    <label className="block space-y-1 text-sm">
      <span>{label}</span>
      <input
        id={id}
        type={type}
        required
        autoComplete={autoComplete}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className={inputClass}
      />
    </label>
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
      <TextField
        id={`${idPrefix}-email`}
        label={labels.email}
        type="email"
        value={email}
        onChange={onEmailChange}
        autoComplete="email"
      />
      <TextField
        id={`${idPrefix}-password`}
        label={labels.password}
        type="password"
        value={password}
        onChange={onPasswordChange}
        autoComplete="current-password"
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
      <div className="space-y-1 text-sm">
        <label htmlFor={`${idPrefix}-email-name`}>{labels.email}</label>
        <div className="flex gap-2">
          <input
            id={`${idPrefix}-email-name`}
            type="text"
            required
            autoComplete="username"
            value={form.localPart}
            onChange={(e) => form.changeLocalPart(e.target.value)}
            className={inputClass}
          />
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
        </div>
      </div>

      <div className="space-y-1 text-sm">
        <label htmlFor={`${idPrefix}-verification-code`}>邮箱验证码</label>
        <div className="flex gap-2">
          <input
            id={`${idPrefix}-verification-code`}
            type="text"
            required
            inputMode="numeric"
            autoComplete="one-time-code"
            value={form.code}
            onChange={(e) => form.setCode(e.target.value)}
            className={inputClass}
          />
          <button
            id={`${idPrefix}-send-code`}
            type="button"
            disabled={!form.canSend}
            onClick={() => void form.sendCode()}
            className={`${secondaryButtonClass} w-32`}
          >
            {form.sendLabel}
          </button>
        </div>
        {form.notice && <p className="text-xs text-emerald-600">{form.notice}</p>}
      </div>

      <TextField
        id={`${idPrefix}-password`}
        label={labels.password}
        type="password"
        value={form.password}
        onChange={form.setPassword}
        autoComplete="new-password"
      />
      <TextField
        id={`${idPrefix}-confirm-password`}
        label={labels.confirm}
        type="password"
        value={form.confirm}
        onChange={form.setConfirm}
        autoComplete="new-password"
      />

      <label className="block space-y-1 text-sm">
        <span>
          邀请码 <span className="text-xs text-[var(--aion-text-tertiary)]">可不填写</span>
        </span>
        <input
          id={`${idPrefix}-invite-code`}
          type="text"
          placeholder="没有邀请码可留空"
          value={form.inviteCode}
          onChange={(e) => form.setInviteCode(e.target.value)}
          className={inputClass}
        />
      </label>
    </>
  );
}
