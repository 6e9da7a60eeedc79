import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import {
  checkEnvironment,
  hostErrorText,
  installAllSoftware,
  installSoftware,
  listenEvent,
  upgradeAgentSoftware,
  type EnvironmentReport,
  type InstallProgress,
  type UnlistenFn,
} from "../lib/host";
import { batchEndedWithFailure } from "../lib/resultLines";

export type EnvProgressStage = "downloading" | "installing" | "done" | "error";

export interface EnvProgress {
  stage: EnvProgressStage;
  percent: number;
  message: string;
}

export interface EnvData {
  env: EnvironmentReport | null;
  checked: boolean;
  loading: boolean;
  installing: boolean;
  error: string | null;
  progress: EnvProgress | null;
  /** Lines of the last batch operation, shown until closed; null when there are none. */
  resultLines: string[] | null;
}

export interface EnvActions {
  ensureChecked(): void;
  refresh(): Promise<void>;
  install(installKey: string): Promise<void>;
  upgradeAgent(installKey: string): Promise<void>;
  installAll(): Promise<string[]>;
  reinstallRequired(): Promise<string[]>;
  setResultLines(lines: string[] | null): void;
}

export type EnvState = EnvData & EnvActions;

export const STAGE_WEIGHTS: Record<string, number> = {
  queued: 0,
  downloading: 15,
  downloaded: 35,
  installing: 70,
  done: 100,
  failed: 100,
  skipped: 100,
};

export const STAGE_LABELS: Record<string, string> = {
  queued: "等待中",
  downloading: "下载中",
  downloaded: "下载完成",
  installing: "安装中",
  done: "完成",
  failed: "失败",
  skipped: "跳过",
};

export function toProgressStage(stage: string): EnvProgressStage {
  if (stage === "downloading" || stage === "downloaded") return "downloading";
  if (stage === "failed") return "error";
  return "installing";
}

/** How long `installing` stays true after an operation ends. */
export const INSTALL_SETTLE_MS = 1500;
const SIMULATION_TICK_MS = 300;

export const envStore = createStore<EnvState>()((set, get) => {
  let running: Promise<void> | null = null;
  // Each install operation's number; only the latest one's settle time ends `installing`.
  let operation = 0;

  function check(force: boolean): Promise<void> {
    if (!force && get().checked) return Promise.resolve();
    if (running) return running;
    set({ loading: true, error: null });
    running = checkEnvironment()
      .then(
        (env) => set({ env, checked: true }),
        (err: unknown) => set({ error: hostErrorText(err), checked: true }),
      )
      .finally(() => {
        set({ loading: false });
        running = null;
      });
    return running;
  }

  /** Starts an operation: `installing` is set and the previous error cleared. */
  function begin(progress: EnvProgress | null = null): number {
    operation += 1;
    set(progress ? { installing: true, error: null, progress } : { installing: true, error: null });
    return operation;
  }

  /**
   * Ends an operation: `installing` drops after the settle time and a done bar is
   * cleared, unless another operation has started in the meantime.
   */
  function settle(id: number): void {
    setTimeout(() => {
      if (id !== operation) return;
      set((state) => ({
        installing: false,
        progress: state.progress?.stage === "done" ? null : state.progress,
      }));
    }, INSTALL_SETTLE_MS);
  }

  function simulateInstallProgress(): () => void {
    let share = 0;
    set({ progress: { stage: "downloading", percent: 0, message: "下载中..." } });
    const timer = setInterval(() => {
      share += 5 + Math.random() * 15;
      if (share < 90) {
        const percent = Math.round(share);
        set({ progress: { stage: "downloading", percent, message: `下载中 ${percent}%` } });
      } else {
        clearInterval(timer);
        set({ progress: { stage: "installing", percent: 90, message: "安装中..." } });
      }
    }, SIMULATION_TICK_MS);
    return () => clearInterval(timer);
  }

  async function batch(force: boolean): Promise<string[]> {
    const texts = force
      ? {
          start: "一键重装中...",
          done: "重装完成",
          incomplete: "重装未完成",
          fail: "[FAIL] Batch reinstall: ",
        }
      : {
          start: "一键安装中...",
          done: "安装完成",
          incomplete: "安装未完成",
          fail: "[FAIL] Batch install: ",
        };
    const id = begin({ stage: "installing", percent: 10, message: texts.start });
    const tasks = new Map<string, InstallProgress>();
    let unlisten: UnlistenFn | null = null;
    let lines: string[];
    let replied = false;
    try {
      unlisten = await listenEvent<InstallProgress>("env-install-progress", ({ payload }) => {
        // Once the host has replied, the done or failed bar stays.
        if (replied || !payload || typeof payload.taskId !== "string") return;
        tasks.set(payload.taskId, payload);
        let sum = 0;
        for (const task of tasks.values()) sum += STAGE_WEIGHTS[task.stage] ?? 0;
        const percent = tasks.size ? Math.round(sum / tasks.size) : 0;
        set({
          progress: {
            stage: toProgressStage(payload.stage),
            percent,
            message: `${payload.label}: ${STAGE_LABELS[payload.stage] ?? payload.stage}`,
          },
        });
      });
      lines = await installAllSoftware(force).finally(() => (replied = true));
      // A task that failed, or was skipped because its dependency failed, fails the batch.
      set({
        progress: batchEndedWithFailure(lines)
          ? { stage: "error", percent: 100, message: texts.incomplete }
          : { stage: "done", percent: 100, message: texts.done },
        resultLines: lines,
      });
      await get().refresh();
    } catch (err) {
      const text = hostErrorText(err);
      lines = [texts.fail + text];
      set({
        progress: { stage: "error", percent: 0, message: text },
        error: text,
        resultLines: lines,
      });
    }
    if (unlisten) await unlisten();
    settle(id);
    return lines;
  }

  return {
    env: null,
    checked: false,
    loading: false,
    installing: false,
    error: null,
    progress: null,
    resultLines: null,

    ensureChecked() {
      void check(false);
    },
    refresh: () => check(true),

    async install(installKey) {
      const id = begin();
      const stop = simulateInstallProgress();
      try {
        await installSoftware(installKey);
        stop();
        set({ progress: { stage: "done", percent: 100, message: "安装完成" } });
        await get().refresh();
      } catch (err) {
        stop();
        const text = hostErrorText(err);
        set({ progress: { stage: "error", percent: 0, message: text }, error: text });
      }
      settle(id);
    },

    async upgradeAgent(installKey) {
      const id = begin({ stage: "installing", percent: 40, message: "升级中..." });
      try {
        await upgradeAgentSoftware(installKey);
        set({ progress: { stage: "done", percent: 100, message: "升级完成" } });
        await get().refresh();
      } catch (err) {
        const text = hostErrorText(err);
        set({ progress: { stage: "error", percent: 0, message: text }, error: text });
      }
      settle(id);
    },

    installAll: () => batch(false),
    reinstallRequired: () => batch(true),
    setResultLines: (resultLines) => set({ resultLines }),
  };
});

export function useEnvStore<T>(selector: (state: EnvState) => T): T {
  return useStore(envStore, selector);
}
