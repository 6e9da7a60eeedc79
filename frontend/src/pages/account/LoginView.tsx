import { LogIn } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Navigate, useNavigate } from "react-router";
import { applyAuthResult, login } from "../../lib/account";
import { errorText, showErrorAlert } from "../../lib/errors";
import { useAuthStore } from "../../stores/authStore";
import { inputClass, primaryButtonClass } from "./VantrelCard";

export function LoginView() {
  const token = useAuthStore((s) => s.token);
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (token) return <Navigate to="/vantrel/account" replace />;

  async function submit(event: FormEvent) {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      applyAuthResult(await login(email, password));
      navigate("/vantrel/account");
    } catch (err) {
      showErrorAlert("登录失败", err);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={(e) => void submit(e)} className="auth-panel mx-auto max-w-md space-y-4 p-5">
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
