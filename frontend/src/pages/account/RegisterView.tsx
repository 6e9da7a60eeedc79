import { UserPlus } from "lucide-react";
import { Navigate, useNavigate } from "react-router";
import { useRegistrationForm } from "../../hooks/useRegistrationForm";
import { MAIL_DOMAINS } from "../../lib/email";
import { useAuthStore } from "../../stores/authStore";
import { inputClass, primaryButtonClass, secondaryButtonClass } from "./VantrelCard";

export function RegisterView() {
  const token = useAuthStore((s) => s.token);
  const navigate = useNavigate();
  const form = useRegistrationForm(() => navigate("/vantrel/account"));

  if (token) return <Navigate to="/vantrel/account" replace />;

  return (
    <form
      onSubmit={(e) => void form.submit(e)}
      className="auth-panel mx-auto max-w-md space-y-4 p-5"
    >
      <div>
        <h2 className="flex items-center gap-2 text-lg font-semibold">
          <UserPlus size={18} strokeWidth={2.2} />
          注册账户
        </h2>
        <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">
          邮箱会自动生成账户名称，密码需要确认一次。
        </p>
      </div>

      <div className="space-y-1 text-sm">
        <label htmlFor="vantrel-register-email-name">邮箱：</label>
        <div className="flex gap-2">
          <input
            id="vantrel-register-email-name"
            type="text"
            required
            autoComplete="username"
            value={form.localPart}
            onChange={(e) => form.changeLocalPart(e.target.value)}
            className={inputClass}
          />
          <select
            id="vantrel-register-email-domain"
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
        <label htmlFor="vantrel-register-verification-code">邮箱验证码</label>
        <div className="flex gap-2">
          <input
            id="vantrel-register-verification-code"
            type="text"
            required
            inputMode="numeric"
            autoComplete="one-time-code"
            value={form.code}
            onChange={(e) => form.setCode(e.target.value)}
            className={inputClass}
          />
          <button
            id="vantrel-register-send-code"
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

      <label className="block space-y-1 text-sm">
        <span>密码：</span>
        <input
          id="vantrel-register-password"
          type="password"
          required
          autoComplete="new-password"
          value={form.password}
          onChange={(e) => form.setPassword(e.target.value)}
          className={inputClass}
        />
      </label>
      <label className="block space-y-1 text-sm">
        <span>确认：</span>
        <input
          id="vantrel-register-confirm-password"
          type="password"
          required
          autoComplete="new-password"
          value={form.confirm}
          onChange={(e) => form.setConfirm(e.target.value)}
          className={inputClass}
        />
      </label>
      <label className="block space-y-1 text-sm">
        <span>
          邀请码 <span className="text-xs text-[var(--aion-text-tertiary)]">可不填写</span>
        </span>
        <input
          id="vantrel-register-invite-code"
          type="text"
          placeholder="没有邀请码可留空"
          value={form.inviteCode}
          onChange={(e) => form.setInviteCode(e.target.value)}
          className={inputClass}
        />
      </label>

      <button type="submit" disabled={form.busy} className={`${primaryButtonClass} w-full`}>
        {form.busy ? "注册中..." : "注册"}
      </button>
      {form.error && <p className="text-sm text-red-600">{form.error}</p>}
    </form>
  );
}
