// A fake bridge whose http plugin performs requests with Node's fetch. URLs on
// the configured service origin are sent to the loopback fake service instead.

import { SERVICE_ORIGIN } from "../lib/settings";
import { installFakeBridge, type BridgeHandler, type FakeBridge } from "./fakeBridge";

interface ClientConfig {
  method: string;
  url: string;
  headers: Array<[string, string]>;
  data: number[] | null;
}

const CHUNK = 1000;

export function installHttpBridge(
  serviceUrl: string,
  other: BridgeHandler = () => null,
): FakeBridge {
  const requests = new Map<number, ClientConfig>();
  const bodies = new Map<number, { bytes: Uint8Array; offset: number }>();
  let nextRid = 1;

  return installFakeBridge(async (cmd, payload) => {
    switch (cmd) {
      case "plugin:http|fetch": {
        const rid = nextRid++;
        requests.set(rid, payload.clientConfig as ClientConfig);
        return rid;
      }
      case "plugin:http|fetch_send": {
        const config = requests.get(payload.rid as number);
        if (!config) throw new Error("unknown request");
        requests.delete(payload.rid as number);
        const url = config.url.startsWith(SERVICE_ORIGIN)
          ? serviceUrl + config.url.slice(SERVICE_ORIGIN.length)
          : config.url;
        let response: Response;
        try {
          response = await fetch(url, {
            method: config.method,
            headers: config.headers,
            body: config.data ? new Uint8Array(config.data) : null,
          });
        } catch (err) {
          throw new Error(`error sending request for url (${config.url}): ${String(err)}`, {
            cause: err,
          });
        }
        const rid = nextRid++;
        bodies.set(rid, { bytes: new Uint8Array(await response.arrayBuffer()), offset: 0 });
        return {
          status: response.status,
          statusText: response.statusText,
          url: config.url,
          headers: [...response.headers.entries()],
          rid,
        };
      }
      case "plugin:http|fetch_read_body": {
        const body = bodies.get(payload.rid as number);
        if (!body) throw new Error("unknown body");
        if (body.offset >= body.bytes.length) {
          bodies.delete(payload.rid as number);
          return [1];
        }
        const chunk = body.bytes.subarray(body.offset, body.offset + CHUNK);
        body.offset += chunk.length;
        return [...chunk, 0];
      }
      case "plugin:http|fetch_cancel":
      case "plugin:http|fetch_cancel_body":
        return null;
      default:
        return other(cmd, payload);
    }
  });
}
