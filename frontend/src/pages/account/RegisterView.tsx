import { UserPlus } from "lucide-react";
import { Navigate, useNavigate } from "react-router";
import {
  AuthForm,
  AuthHeading,
  PAGE_LABELS,
  RegistrationFields,
} from "../../components/AuthFields";
import { useRegistrationForm } from "../../hooks/useRegistrationForm";
import { useAuthStore } from "../../stores/authStore";

export function RegisterView() {
  const token = useAuthStore((s) => s.token);
  const navigate = useNavigate();
  const form = useRegistrationForm(() => navigate("/vantrel/account"));

  if (token) return <Navigate to="/vantrel/account" replace />;

  return (
    <AuthForm
      onSubmit={() => void form.submit()}
      busy={form.busy}
      submitLabel="注册"
      busyLabel="注册中..."
      error={form.error}
    >
      <AuthHeading
        icon={UserPlus}
        title="注册账户"
        line="邮箱会自动生成账户名称，密码需要确认一次。"
      />
      <RegistrationFields idPrefix="vantrel-register" labels={PAGE_LABELS} form={form} />
    </AuthForm>
  );
}
