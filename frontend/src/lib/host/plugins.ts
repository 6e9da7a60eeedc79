// Plugin commands: the application, the shell, the process, the updater, the
// folder dialog and the clipboard.

import { openChannel } from "./events";
import {
  readId,
  readNothing,
  readOptionalText,
  readText,
  readUpdateCheck,
  type UpdateMetadata,
} from "./replies";
import { call } from "./transport";

export const getAppVersion = () => call("plugin:app|version", {}, readText);

export const openExternal = (url: string) => call("plugin:shell|open", { path: url }, readNothing);

export const restartApp = () => call("plugin:process|restart", {}, readNothing);

/** Progress of an update download, as the host reports it on the download's channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/**
 * An offered update. The host holds it (and later its downloaded bytes) for
 * this run only; `install` needs a finished `download` of the same object.
 */
export interface AppUpdate extends UpdateMetadata {
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

/** Asks the update feed once: null when it offers nothing. */
export async function checkUpdate(): Promise<AppUpdate | null> {
  const metadata = await call(
    "plugin:updater|check",
    {},
    readUpdateCheck,
    "The update feed's reply cannot be read",
  );
  if (metadata === null) return null;
  let bytesRid: number | null = null;
  return {
    ...metadata,
    async download(onEvent) {
      const channel = openChannel((message) => onEvent?.(message as DownloadEvent));
      try {
        bytesRid = await call(
          "plugin:updater|download",
          { rid: metadata.rid, onEvent: channel.id },
          readId,
        );
      } finally {
        channel.close();
      }
    },
    async install() {
      if (bytesRid === null) throw "The update has not been downloaded";
      await call("plugin:updater|install", { updateRid: metadata.rid, bytesRid }, readNothing);
    },
  };
}

/** Native folder dialog: the chosen folder, or null when cancelled. */
export const openFolderDialog = () =>
  call("plugin:dialog|open", { options: { directory: true, multiple: false } }, readOptionalText);

export const clipboardWriteText = (text: string) =>
  call("plugin:clipboard-manager|write_text", { text }, readNothing);

export const clipboardReadText = () => call("plugin:clipboard-manager|read_text", {}, readText);
