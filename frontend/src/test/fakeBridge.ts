// A stand-in for the host's script message handler: records every request and
// answers it through a handler the test supplies. A handler that throws makes
// the request reject with an Error carrying that text, as the real bridge does.

export interface BridgeCall {
  cmd: string;
  payload: Record<string, unknown>;
}

export type BridgeHandler = (cmd: string, payload: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: BridgeCall[];
  callsOf(cmd: string): BridgeCall[];
}

export function installFakeBridge(handler: BridgeHandler = () => null): FakeBridge {
  const calls: BridgeCall[] = [];
  window.webkit = {
    messageHandlers: {
      corvel: {
        async postMessage(message: string) {
          const { cmd, payload } = JSON.parse(message) as BridgeCall;
          calls.push({ cmd, payload });
          try {
            // The real bridge answers with the JSON text of the value.
            const value = await handler(cmd, payload);
            return JSON.stringify(value === undefined ? null : value);
          } catch (err) {
            throw new Error(err instanceof Error ? err.message : String(err), { cause: err });
          }
        },
      },
    },
  };
  return { calls, callsOf: (cmd) => calls.filter((c) => c.cmd === cmd) };
}

/** Delivers an event the way the host does. */
export function emitHostEvent(name: string, payload: unknown): void {
  window.__corvel_event?.(name, payload);
}
