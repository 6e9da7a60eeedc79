import { useEffect, useState } from "react";
import { composeEmail, MAIL_DOMAINS, splitEmail } from "../lib/email";
import { errorText, showErrorAlert } from "../lib/errors";
import { usernameFromEmail } from "../lib/helpers";
import { applyAuthResult, register, sendVerifyCode } from "../stores/accountClient";

export const DEFAULT_COUNTDOWN_SECONDS = 60;
export const VERIFY_CODE_LENGTH = 6;

/**
 * The registration rules shared by the registration page and the dashboard's
 * inline panel: the e-mail picker, the verification code with its countdown,
 * the field checks and the request. `onRegistered` runs after the answer has
 * been stored.
 */
export function useRegistrationForm(onRegistered: () => void) {
  const [localPart, setLocalPart] = useState("");
  const [domain, setDomain] = useState(MAIL_DOMAINS[0] ?? "");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [code, setCodeState] = useState("");
  const [inviteCode, setInviteCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const email = composeEmail(localPart, domain);

  function changeLocalPart(text: string) {
    const split = splitEmail(text, domain);
    setLocalPart(split.local);
    setDomain(split.domain);
  }

  function setCode(text: string) {
    setCodeState(text.trim().slice(0, VERIFY_CODE_LENGTH));
  }

  const sendLabel = sending ? "发送中..." : countdown > 0 ? `${countdown}s 后重发` : "发送验证码";
  const canSend = localPart.trim() !== "" && !sending && countdown === 0;

  async function sendCode() {
    if (!localPart.trim()) {
      setError("请先输入邮箱");
      return;
    }
    setSending(true);
    setError(null);
    setNotice(null);
    try {
      const { countdown: seconds } = await sendVerifyCode(email.trim());
      setCountdown(seconds > 0 ? seconds : DEFAULT_COUNTDOWN_SECONDS);
      setNotice("验证码已发送，请查看邮箱");
    } catch (err) {
      showErrorAlert("发送验证码失败", err);
      setError(errorText(err));
    } finally {
      setSending(false);
    }
  }

  async function submit() {
    if (password !== confirm) {
      setError("两次输入的密码不一致");
      return;
    }
    if (!code.trim()) {
      setError("请输入邮箱验证码");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const address = email.trim();
      const reply = await register(address, password, usernameFromEmail(address), {
        verifyCode: code,
        inviteCode,
      });
      applyAuthResult(reply);
      onRegistered();
    } catch (err) {
      showErrorAlert("注册失败", err);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return {
    localPart,
    changeLocalPart,
    domain,
    setDomain,
    password,
    setPassword,
    confirm,
    setConfirm,
    code,
    setCode,
    inviteCode,
    setInviteCode,
    busy,
    sending,
    countdown,
    notice,
    setNotice,
    error,
    setError,
    sendLabel,
    canSend,
    sendCode,
    submit,
  };
}
