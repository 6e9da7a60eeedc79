import type { CorvelSettings } from "./lib/settings";

declare global {
  /** Replaced at build time with the contents of config/settings.json. */
  const __CORVEL_SETTINGS__: CorvelSettings;

  interface CorvelMessageHandler {
    /** Resolves with the JSON text of the reply's value. */
    postMessage(message: string): Promise<string>;
  }

  interface Window {
    webkit?: { messageHandlers?: { corvel?: CorvelMessageHandler } };
    __corvel_event?: (name: string, payload: unknown) => void;
    __corvel_channel?: (id: number, message: unknown) => void;
  }
}

export {};
