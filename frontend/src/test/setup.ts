import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// CI may run on a small, busy machine: give asynchronous queries room, never a race.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.webkit;
});
