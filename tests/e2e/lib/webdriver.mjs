// A small WebDriver client for the application's window, driven through WebKitWebDriver.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const APP_BINARY =
  process.env.CORVEL_APP_BINARY ?? path.resolve(import.meta.dirname, '../../../build-test/src/corvel-agent');
export const APP_ORIGIN = 'corvel://localhost';

// The longest a step waits for what it acts on (an element to be drawn, shown, clickable) before
// it fails, naming what it waited for.
export const WAIT_MS = 10000;

// WebDriver's errors for an element that the page has not drawn, or not drawn to be used, yet: it
// is not there, was drawn anew (the reference went stale), is not shown, or lies under another
// one. Nothing reached the element, so the step may be tried again.
const NOT_READY = new Set([
  'no such element',
  'stale element reference',
  'element not interactable',
  'element click intercepted',
]);

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Calls `check` until it gives a true value, for at most `timeoutMs`; `check` gets a signal that
// aborts at that deadline, for its requests.
async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await check(AbortSignal.timeout(Math.max(1, deadline - Date.now())));
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
}

// The processes that `pid` started and that still run (the driver's: the application).
function childrenOf(pid) {
  const children = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return children;
  }
  for (const task of tasks) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
      children.push(...text.split(' ').filter(Boolean).map(Number));
    } catch {
      // the thread ended
    }
  }
  return children;
}

// Stops `pid`, then its children, their children and so on (a stopped process starts no other),
// and returns them all.
function stopTree(pid) {
  const all = [];
  for (let next = [pid]; next.length > 0; next = next.flatMap(childrenOf)) {
    for (const p of next) {
      try {
        process.kill(p, 'SIGSTOP');
      } catch {
        // ended meanwhile
      }
    }
    all.push(...next);
  }
  return all;
}

// Whether a process has ended: gone, or a zombie that nothing has reaped yet.
export function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// A temporary home with its own config folder; removed by cleanup().
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-e2e-home-'));
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  return {
    home,
    config: path.join(home, '.config'),
    cleanup: () => fs.rmSync(home, { recursive: true, force: true }),
  };
}

// The longest each step of making a session may take: WebKitWebDriver answering its status, the
// driver starting the application and answering the new session, the page loading its bundle.
// In all under a minute, after which a session that cannot be made has failed.
export const SESSION_LIMITS = { driverMs: 10000, sessionMs: 30000, appMs: 15000 };

export class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  // Starts WebKitWebDriver with the given environment for the application, and a session
  // that runs the application's window. When no session comes of it within `limits`, the driver
  // and whatever it started are ended and the failure is thrown.
  static async start({ env = {}, binary = APP_BINARY, limits = SESSION_LIMITS } = {}) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let driverLog = '';
    driver.stderr.on('data', (d) => (driverLog += d));
    driver.on('error', (err) => (driverLog += `${err.message}\n`));
    const session = new Session(`http://127.0.0.1:${port}`, null, driver);
    try {
      await waitFor(
        async (signal) => (await fetch(`${session.base}/status`, { signal })).ok,
        limits.driverMs,
        'WebKitWebDriver',
      );
      let res;
      let body;
      try {
        const signal = AbortSignal.timeout(limits.sessionMs);
        res = await fetch(`${session.base}/session`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({
            capabilities: {
              alwaysMatch: {
                'webkitgtk:browserOptions': { binary, args: ['--automation'] },
              },
            },
          }),
          signal,
        });
        body = await res.json();
      } catch (err) {
        const why = err.name === 'TimeoutError' ? `no answer within ${limits.sessionMs} ms` : err.message;
        throw new Error(`session not created: ${why}`);
      }
      if (!res.ok) throw new Error(`session not created: ${JSON.stringify(body)}`);
      session.id = body.value.sessionId;
      await session.waitForApp(limits.appMs);
      return session;
    } catch (err) {
      await session.abandon();
      throw new Error(`${err.message}${driverLog ? `\n${driverLog}` : ''}`, { cause: err });
    }
  }

  // Ends the driver and every process under it (the application and its own) at once: all are
  // stopped first, so that none starts another while they are being ended.
  async abandon() {
    const { driver } = this;
    if (driver.exitCode === null && driver.signalCode === null && driver.pid !== undefined) {
      const exited = once(driver, 'exit').catch(() => {});
      const all = stopTree(driver.pid).reverse();
      for (const pid of all) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
      await exited;
      // A killed process is still there until it has given back its memory, which takes the
      // application a moment: this returns once every one has ended.
      await waitFor(() => all.every(ended), 10000, 'the processes to end').catch(() => {});
    }
    driver.stderr?.destroy();
  }

  async command(method, route, body, signal = undefined) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
    const json = await res.json();
    if (!res.ok) {
      // The error's code (json.value.error) tells an element not ready yet from a failure.
      throw Object.assign(new Error(`${method} ${route}: ${JSON.stringify(json.value)}`), { code: json.value?.error });
    }
    return json.value;
  }

  navigate(url) {
    return this.command('POST', '/url', { url });
  }

  url() {
    return this.command('GET', '/url');
  }

  title() {
    return this.command('GET', '/title');
  }

  execute(script, args = [], signal = undefined) {
    return this.command('POST', '/execute/sync', { script, args }, signal);
  }

  executeAsync(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }

  async screenshot(file) {
    const data = await this.command('GET', '/screenshot');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async setWindowRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }

  // The first element that matches the selector now (a CSS selector, or an XPath with `using`
  // "xpath"), as a WebDriver element id.
  async #findNow(selector, signal, using = 'css selector') {
    const el = await this.command('POST', '/element', { using, value: selector }, signal);
    return Object.values(el)[0];
  }

  // Waits until an element matches the selector; returns its id.
  waitFor(selector, timeoutMs = WAIT_MS) {
    return waitFor((signal) => this.#findNow(selector, signal), timeoutMs, selector);
  }

  // Waits until `lookup` gives an element id (a lookup that throws or gives nothing counts as
  // not yet; its error tells what is missing; it gets the wait's signal for its requests) and
  // runs `act` on it. When WebDriver answers that
  // the element is not ready for it (drawn anew, not shown, covered), both are tried again.
  // Fails after `timeoutMs`, naming `what` and the last reason.
  async whenReady(lookup, act, what, timeoutMs = WAIT_MS) {
    const done = await waitFor(
      async (signal) => {
        const id = await lookup(signal);
        if (!id) return null;
        try {
          return { value: await act(id) };
        } catch (err) {
          if (NOT_READY.has(err.code)) throw err;
          return { failure: err };
        }
      },
      timeoutMs,
      what,
    );
    if (done.failure) throw done.failure;
    return done.value;
  }

  // Waits until an element matches the selector and is ready for `act`, and runs it on its id.
  #onElement(selector, act, timeoutMs, using = 'css selector') {
    return this.whenReady((signal) => this.#findNow(selector, signal, using), act, selector, timeoutMs);
  }

  // Clicks the element as a user would (WebDriver scrolls it into view first).
  clickElement(id) {
    return this.command('POST', `/element/${id}/click`, {});
  }

  click(selector, timeoutMs = WAIT_MS) {
    return this.#onElement(selector, (id) => this.clickElement(id), timeoutMs);
  }

  clickXPath(xpath, timeoutMs = WAIT_MS) {
    return this.#onElement(xpath, (id) => this.clickElement(id), timeoutMs, 'xpath');
  }

  type(selector, text, timeoutMs = WAIT_MS) {
    return this.#onElement(
      selector,
      async (id) => {
        await this.command('POST', `/element/${id}/clear`, {});
        return this.command('POST', `/element/${id}/value`, { text });
      },
      timeoutMs,
    );
  }

  text(selector, timeoutMs = WAIT_MS) {
    return this.#onElement(selector, (id) => this.command('GET', `/element/${id}/text`), timeoutMs);
  }

  // Waits until the page has loaded its bundle (the host-client module defines the event hook).
  async waitForApp(timeoutMs = 15000) {
    await waitFor(
      (signal) => this.execute('return typeof window.__corvel_event === "function";', [], signal),
      timeoutMs,
      'the page to load',
    );
  }

  // Sends one request through the page's bridge and returns {ok, value} or {ok:false, error}.
  // (The bridge answers with the JSON text of the value.)
  invoke(cmd, payload = {}) {
    return this.executeAsync(
      `const [cmd, payload, done] = arguments;
       window.webkit.messageHandlers.corvel
         .postMessage(JSON.stringify({ cmd, payload }))
         .then((text) => done({ ok: true, value: JSON.parse(text) }), (err) => done({ ok: false, error: err.message }));`,
      [cmd, payload],
    );
  }

  // The application's process (the driver starts it).
  applicationPid() {
    const [pid] = childrenOf(this.driver.pid);
    if (pid === undefined) throw new Error('the application does not run');
    return pid;
  }

  async stop() {
    const apps = childrenOf(this.driver.pid);
    try {
      // An application that has ended already (a test closed it) has no session left to end.
      if (!apps.every(ended)) await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' });
      // The driver closes the application after its answer: a driver stopped before that leaves
      // the application running, holding the driver's output open (and this process with it).
      await waitFor(() => apps.every(ended), 10000, 'the application to end').catch(() => {});
    } finally {
      const gone = this.driver.exitCode !== null || this.driver.signalCode !== null;
      this.driver.kill();
      if (!gone) await once(this.driver, 'exit').catch(() => {});
      for (const pid of apps.filter((p) => !ended(p))) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
      this.driver.stderr?.destroy();
    }
  }
}
