// HTTP through the host: requests made by the host on the page's behalf.

import { readBodyChunk, readFetchSend, readId } from "./replies";
import { call, invokeCommand } from "./transport";

export interface PluginFetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string | null;
}

export interface PluginResponse {
  status: number;
  statusText: string;
  ok: boolean;
  url: string;
  headers: Array<[string, string]>;
  header(name: string): string | null;
  bytes(): Promise<Uint8Array>;
  text(): Promise<string>;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

async function readBody(bodyRid: number): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const data = await call("plugin:http|fetch_read_body", { rid: bodyRid }, readBodyChunk);
      if (data === null) break;
      parts.push(data);
      total += data.length;
    }
  } catch (err) {
    await invokeCommand("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
    throw err;
  }
  const out = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/**
 * Makes an HTTP request from the host on the page's behalf. Transport failures
 * reject with the host's plain error text.
 */
export async function pluginFetch(
  url: string,
  init: PluginFetchInit = {},
): Promise<PluginResponse> {
  const encoded = init.body ? new TextEncoder().encode(init.body) : null;
  const rid = await call(
    "plugin:http|fetch",
    {
      clientConfig: {
        method: init.method ?? "GET",
        url,
        headers: Object.entries(init.headers ?? {}),
        data: encoded && encoded.length > 0 ? Array.from(encoded) : null,
      },
    },
    readId,
  );
  const reply = await call("plugin:http|fetch_send", { rid }, readFetchSend);
  const hasBody = !NULL_BODY_STATUSES.has(reply.status);
  // The host holds a body for every response until it is read to its end; one
  // that is never read is released here, or it would stay in the host for good.
  if (!hasBody) {
    void invokeCommand("plugin:http|fetch_cancel_body", { rid: reply.rid }).catch(() => {});
  }
  let body: Promise<Uint8Array> | null = null;
  const bytes = () => {
    body ??= hasBody ? readBody(reply.rid) : Promise.resolve(new Uint8Array());
    return body;
  };
  const { headers } = reply;
  return {
    status: reply.status,
    statusText: reply.statusText,
    ok: reply.status >= 200 && reply.status <= 299,
    url: reply.url,
    headers,
    header(name: string) {
      const lower = name.toLowerCase();
      const found = headers.find(([key]) => key.toLowerCase() === lower);
      return found ? found[1] : null;
    },
    bytes,
    text: async () => new TextDecoder().decode(await bytes()),
  };
}
