// What the dashboard reads from the host: the running version and the agents'
// configurations on disk.
import { useCallback, useEffect, useRef, useState } from "react";
import { getAgentConfigs, getAppVersion, type AgentConfigs } from "../../lib/host";

/** The running version, or null until (and unless) the host tells it. */
export function useRunningVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let left = false;
    getAppVersion().then(
      (v) => {
        if (!left) setVersion(v);
      },
      () => {},
    );
    return () => {
      left = true;
    };
  }, []);
  return version;
}

export interface AgentConfigState {
  configs: AgentConfigs;
  loading: boolean;
  reload: () => Promise<void>;
}

/** The agents' configurations on disk; an empty map when they cannot be read. */
export function useAgentConfigs(): AgentConfigState {
  const [configs, setConfigs] = useState<AgentConfigs>({});
  const [loading, setLoading] = useState(false);
  // Only the latest read decides: an older answer that arrives late is dropped.
  const latest = useRef(0);

  const reload = useCallback(async () => {
    const seq = ++latest.current;
    setLoading(true);
    let next: AgentConfigs = {};
    try {
      next = await getAgentConfigs();
    } catch {
      // Read as nothing configured.
    }
    if (seq !== latest.current) return;
    setConfigs(next);
    setLoading(false);
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { configs, loading, reload };
}
