import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { checkUpdate, restartApp, type AppUpdate, type DownloadEvent } from "../lib/host";

export type UpdateStage = "idle" | "available" | "downloading" | "ready" | "installing" | "error";

export interface UpdateData {
  update: AppUpdate | null;
  stage: UpdateStage;
  downloadedBytes: number;
  totalBytes: number;
  errorMessage: string | null;
  checked: boolean;
  checking: boolean;
}

export interface UpdateActions {
  checkForUpdate(): Promise<void>;
  downloadUpdate(): Promise<void>;
  installNow(): Promise<void>;
  installLater(): void;
  skipVersion(): void;
  dismiss(): void;
}

export type UpdateState = UpdateData & UpdateActions;

export const SKIPPED_VERSION_KEY = "quorvane.skippedUpdateVersion";
export const PENDING_UPDATE_KEY = "quorvane.pendingUpdate";

const DOWNLOAD_FAILED = "下载更新失败";
const INSTALL_FAILED = "安装更新失败";

export interface PendingUpdate {
  version: string;
  downloadedAt: number;
}

/** The stored pending record; text that is not JSON is removed, other invalid records are ignored. */
export function readPendingUpdate(): PendingUpdate | null {
  const text = localStorage.getItem(PENDING_UPDATE_KEY);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    localStorage.removeItem(PENDING_UPDATE_KEY);
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const record = value as Partial<PendingUpdate>;
  if (typeof record.version !== "string" || typeof record.downloadedAt !== "number") return null;
  return { version: record.version, downloadedAt: record.downloadedAt };
}

function writePendingUpdate(version: string): void {
  const record: PendingUpdate = { version, downloadedAt: Date.now() };
  localStorage.setItem(PENDING_UPDATE_KEY, JSON.stringify(record));
}

/** An update is mandatory only when its feed entry's `force` is the JSON value true. */
export function isMandatory(update: Pick<AppUpdate, "rawJson">): boolean {
  return update.rawJson?.force === true;
}

const UNITS = ["B", "KB", "MB", "GB"] as const;

export function formatBytes(count: number): string {
  if (!(count > 0)) return "0 B";
  let unit = 0;
  while (unit < UNITS.length - 1 && count >= 1024 ** (unit + 1)) unit++;
  const value = count / 1024 ** unit;
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${UNITS[unit]}`;
}

/** A failure's own message; plain-text rejections (the host's) carry none. */
function messageOf(reason: unknown, fallback: string): string {
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return fallback;
}

export const INITIAL_UPDATE_DATA: UpdateData = {
  update: null,
  stage: "idle",
  downloadedBytes: 0,
  totalBytes: 0,
  errorMessage: null,
  checked: false,
  checking: false,
};

export const updateStore = createStore<UpdateState>()((set, get) => {
  let checkRun: Promise<void> | null = null;
  let downloadRun: Promise<void> | null = null;

  async function runCheck(): Promise<void> {
    set({ checking: true, errorMessage: null });
    let update: AppUpdate | null;
    try {
      const pending = readPendingUpdate();
      update = await checkUpdate();
      if (update && !pending && localStorage.getItem(SKIPPED_VERSION_KEY) === update.version) {
        update = null;
      }
    } catch {
      // The feed cannot be reached or read: nothing to offer, nothing to show.
      update = null;
    }
    if (!update) {
      set({ update: null, stage: "idle", checked: true, errorMessage: null });
      return;
    }
    set({ update, stage: "available", checked: true, errorMessage: null });
    try {
      await get().downloadUpdate();
    } catch (reason) {
      set({ stage: "error", errorMessage: messageOf(reason, DOWNLOAD_FAILED), checked: true });
    }
  }

  async function runDownload(update: AppUpdate): Promise<void> {
    set({ stage: "downloading", downloadedBytes: 0, totalBytes: 0, errorMessage: null });
    const onEvent = (message: DownloadEvent) => {
      if (message?.event === "Started") {
        const length = Number(message.data?.contentLength);
        set({ totalBytes: length > 0 ? length : 0, downloadedBytes: 0 });
      } else if (message?.event === "Progress") {
        const chunk = Number(message.data?.chunkLength);
        if (chunk > 0) set({ downloadedBytes: get().downloadedBytes + chunk });
      }
    };
    try {
      await update.download(onEvent);
      writePendingUpdate(update.version);
      set({ stage: "ready", errorMessage: null });
    } catch (reason) {
      set({ stage: "error", errorMessage: messageOf(reason, DOWNLOAD_FAILED) });
    }
  }

  return {
    ...INITIAL_UPDATE_DATA,

    checkForUpdate() {
      checkRun ??= runCheck().finally(() => {
        set({ checking: false });
        checkRun = null;
      });
      return checkRun;
    },

    downloadUpdate() {
      if (downloadRun) return downloadRun;
      const { update } = get();
      if (!update) return Promise.resolve();
      downloadRun = runDownload(update).finally(() => {
        downloadRun = null;
      });
      return downloadRun;
    },

    async installNow() {
      const { update } = get();
      if (!update) return;
      set({ stage: "installing", errorMessage: null });
      try {
        await update.install();
        localStorage.removeItem(PENDING_UPDATE_KEY);
        await restartApp();
      } catch (reason) {
        set({ stage: "error", errorMessage: messageOf(reason, INSTALL_FAILED) });
      }
    },

    installLater() {
      const { update } = get();
      if (update) writePendingUpdate(update.version);
      set({ update: null, stage: "idle", errorMessage: null });
    },

    skipVersion() {
      const { update } = get();
      if (update) localStorage.setItem(SKIPPED_VERSION_KEY, update.version);
      localStorage.removeItem(PENDING_UPDATE_KEY);
      set({ update: null, stage: "idle", errorMessage: null });
    },

    dismiss() {
      set({ stage: "available", errorMessage: null });
    },
  };
});

export function useUpdateStore<T>(selector: (state: UpdateState) => T): T {
  return useStore(updateStore, selector);
}
