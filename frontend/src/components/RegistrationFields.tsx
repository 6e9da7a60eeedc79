// The registration fields that the registration page and the dashboard's inline panel share.
// Each field's element ids are the caller's prefix followed by a fixed suffix.
import type { useRegistrationForm } from "../hooks/useRegistrationForm";
import { MAIL_DOMAINS } from "../lib/email";

type RegistrationForm = ReturnType<typeof useRegistrationForm>;

interface FieldProps {
  idPrefix: string;
  form: RegistrationForm;
  inputClass: string;
}

/** The local part of the address with the mail-domain picker beside it. */
export function EmailDomainField({
  idPrefix,
  form,
  inputClass,
  label,
}: FieldProps & { label: string }) {
  return (
    <div className="space-y-1 text-sm">
      <label htmlFor={`${idPrefix}-email-name`}>{label}</label>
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
  );
}

/** The e-mail verification code with its send button, countdown label and notice. */
export function VerificationCodeField({
  idPrefix,
  form,
  inputClass,
  buttonClass,
}: FieldProps & { buttonClass: string }) {
  return (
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
          className={buttonClass}
        >
          {form.sendLabel}
        </button>
      </div>
      {form.notice && <p className="text-xs text-emerald-600">{form.notice}</p>}
    </div>
  );
}

/** The optional invitation code. */
export function InviteCodeField({ idPrefix, form, inputClass }: FieldProps) {
  return (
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
  );
}
