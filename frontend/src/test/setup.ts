import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// CI may run on a small, busy machine: give asynchronous queries room, never a race.
configure({ asyncUtilTimeout: 5000 });

// Tests talk to loopback fakes only; any other address fails at once instead of going out.
const realFetch = globalThis.fetch;
globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(input instanceof Request ? input.url : String(input));
  if (url.hostname !== "127.0.0.1" && url.hostname !== "localhost") {
    return Promise.reject(new TypeError(`no network in tests: ${url.origin}`));
  }
  return realFetch(input, init);
};

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.webkit;
});
