import { LogIn } from "lucide-react";
import { useState } from "react";
import { Navigate, useNavigate } from "react-router";
import { AuthForm, AuthHeading, LoginFields, PAGE_LABELS } from "../../components/AuthFields";
import { useLoginForm } from "../../hooks/useLoginForm";
import { useAuthStore } from "../../stores/authStore";

export function LoginView() {
  const token = useAuthStore((s) => s.token);
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, submit } = useLoginForm(() => navigate("/vantrel/account"));

  if (token) return <Navigate to="/vantrel/account" replace />;

  return (
    <AuthForm
      onSubmit={() => void submit(email, password)}
      busy={busy}
      submitLabel="登录"
      busyLabel="登录中..."
      error={error}
    >
      <AuthHeading icon={LogIn} title="登录账户" line="使用邮箱和密码进入用户信息页面。" />
      <LoginFields
        idPrefix="vantrel-login"
        labels={PAGE_LABELS}
        email={email}
        onEmailChange={setEmail}
        password={password}
        onPasswordChange={setPassword}
      />
    </AuthForm>
  );
}
