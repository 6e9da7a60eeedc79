// The making of a WebDriver session (lib/webdriver.mjs) when no session can come of it: it fails
// within its limits and ends WebKitWebDriver and every process the driver started, so that no
// test file is held open by a driver or an application left running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { SESSION_LIMITS, Session } from './lib/webdriver.mjs';

const LIMITS = { driverMs: 3000, sessionMs: 3000, appMs: 3000 };

// The processes whose environment holds the entry `entry` ("NAME=value").
function processesWith(entry) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(entry)) pids.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

// An executable shell script `name` in `dir` with the given body.
function script(dir, name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

const CASES = [
  [
    'the driver never answers',
    (dir) => {
      script(dir, 'WebKitWebDriver', 'exec sleep 600');
      return { env: { PATH: `${dir}:${process.env.PATH}` } };
    },
    /^timed out waiting for WebKitWebDriver/,
  ],
  [
    'the application never answers the driver',
    (dir) => ({ binary: script(dir, 'app', 'exec sleep 600') }),
    /^session not created: no answer within 3000 ms/,
  ],
  [
    'the application cannot be started',
    (dir) => ({ binary: path.join(dir, 'missing') }),
    /^session not created: .*Failed to connect to browser/,
  ],
  // The application itself, which has not loaded its page yet when the limit has passed. Its
  // session is given the usual time: a start of the real program can take longer than 3 s on a
  // loaded machine.
  [
    'the page is not ready in time',
    (dir) => ({
      env: { HOME: dir, XDG_CONFIG_HOME: path.join(dir, '.config') },
      limits: { ...LIMITS, sessionMs: SESSION_LIMITS.sessionMs, appMs: 1 },
    }),
    /^timed out waiting for the page to load/,
  ],
];

for (const [what, options, failure] of CASES) {
  test(`a session that cannot be made: ${what}`, { timeout: 60000 }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-e2e-session-'));
    // Every process started for this session carries it in its environment.
    const id = randomUUID();
    const mark = `CORVEL_E2E_SESSION=${id}`;
    try {
      const { env = {}, limits = LIMITS, ...rest } = options(dir);
      const started = Date.now();
      await assert.rejects(Session.start({ ...rest, env: { ...env, CORVEL_E2E_SESSION: id }, limits }), {
        message: failure,
      });
      const took = Date.now() - started;
      assert.deepEqual(processesWith(mark), [], 'processes of the session left running');
      assert.ok(took < limits.driverMs + limits.sessionMs + limits.appMs, `failed after ${took} ms`);
    } finally {
      for (const pid of processesWith(mark)) process.kill(pid, 'SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
