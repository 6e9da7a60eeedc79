import { useEffect, useEffectEvent, useRef } from "react";
import { useLocation, useNavigate } from "react-router";
import { envStore, useEnvStore } from "../../stores/envStore";
import type { ResumeSession } from "./useWorkbenchLaunch";

function resumeFromState(state: unknown): ResumeSession | null {
  if (!state || typeof state !== "object" || !("resumeSession" in state)) return null;
  const resume = (state as { resumeSession: unknown }).resumeSession;
  if (!resume || typeof resume !== "object") return null;
  const r = resume as Partial<Record<keyof ResumeSession, unknown>>;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    provider: text(r.provider),
    sessionId: text(r.sessionId),
    projectPath: text(r.projectPath),
    title: text(r.title),
  };
}

/**
 * A session handed over by the history page in the router state is resumed once, after the
 * environment check, and the state is dropped so that it never runs again.
 */
export function useResumeFromRouter(resume: (session: ResumeSession) => Promise<void>) {
  const location = useLocation();
  const navigate = useNavigate();
  const checked = useEnvStore((s) => s.checked);
  const handled = useRef(new Set<string>());

  // Reads the latest `resume` and location when it runs; the effect below decides when.
  const takeOver = useEffectEvent((session: ResumeSession) => {
    const key = `${session.provider}:${session.sessionId}:${session.projectPath}`;
    if (handled.current.has(key)) return;
    handled.current.add(key);
    void resume(session);
    void navigate(location.pathname, { replace: true, state: null });
  });

  useEffect(() => {
    const session = resumeFromState(location.state);
    if (!session) return;
    if (!checked) {
      envStore.getState().ensureChecked();
      return;
    }
    takeOver(session);
  }, [location, checked]);
}
