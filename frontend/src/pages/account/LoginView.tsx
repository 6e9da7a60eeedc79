import { LogIn } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Navigate, useNavigate } from "react-router";
import { useLoginForm } from "../../hooks/useLoginForm";
import { useAuthStore } from "../../stores/authStore";
import { inputClass, primaryButtonClass } from "./VantrelCard";

export function LoginView() {
  const token = useAuthStore((s) => s.token);
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, submit: signIn } = useLoginForm(() => navigate("/vantrel/account"));

  if (token) return <Navigate to="/vantrel/account" replace />;

  function submit(event: FormEvent) {
    event.preventDefault();
    void signIn(email, password);
  }

  return (
    <form onSubmit={submit} className="auth-panel mx-auto max-w-md space-y-4 p-5">
      <div>
        <h2 className="flex items-center gap-2 text-lg font-semibold">
          <LogIn size={18} strokeWidth={2.2} />
          登录账户
        </h2>
        <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">
          使用邮箱和密码进入用户信息页面。
        </p>
      </div>
      <label className="block space-y-1 text-sm">
        <span>邮箱：</span>
        <input
          id="vantrel-login-email"
          type="email"
          required
          autoComplete="email"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          className={inputClass}
        />
      </label>
      <label className="block space-y-1 text-sm">
        <span>密码：</span>
        <input
          id="vantrel-login-password"
          type="password"
          required
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          className={inputClass}
        />
      </label>
      <button type="submit" disabled={busy} className={`${primaryButtonClass} w-full`}>
        {busy ? "登录中..." : "登录"}
      </button>
      {error && <p className="text-sm text-red-600">{error}</p>}
    </form>
  );
}
