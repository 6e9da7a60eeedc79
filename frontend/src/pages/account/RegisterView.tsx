import { UserPlus } from "lucide-react";
import { Navigate, useNavigate } from "react-router";
import { useRegistrationForm } from "../../hooks/useRegistrationForm";
import {
  EmailDomainField,
  InviteCodeField,
  VerificationCodeField,
} from "../../components/RegistrationFields";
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

      <EmailDomainField
        idPrefix="vantrel-register"
        label="邮箱："
        form={form}
        inputClass={inputClass}
      />
      <VerificationCodeField
        idPrefix="vantrel-register"
        form={form}
        inputClass={inputClass}
        buttonClass={`${secondaryButtonClass} w-32`}
      />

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
      <InviteCodeField idPrefix="vantrel-register" form={form} inputClass={inputClass} />

      <button type="submit" disabled={form.busy} className={`${primaryButtonClass} w-full`}>
        {form.busy ? "注册中..." : "注册"}
      </button>
      {form.error && <p className="text-sm text-red-600">{form.error}</p>}
    </form>
  );
}
