// The fake account service as a child process on the loopback port that the test build's
// settings name, with its control endpoints and a small client of its API.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';

const SERVER = path.resolve(import.meta.dirname, '../fake-account-service/server.mjs');

export const SERVICE_PORT = 18765;

export class AccountService {
  constructor(child, origin) {
    this.child = child;
    this.origin = origin;
  }

  // Spawns the service and waits for its "listening <port>" line.
  static async start(port = SERVICE_PORT, timeoutMs = 10000) {
    const child = spawn(process.execPath, [SERVER, '--port', String(port)], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const ready = new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => {
        out += d;
        if (/^listening \d+$/m.test(out)) resolve();
      });
      child.once('exit', (code) => reject(new Error(`account service exited (${code}): ${err.trim()}`)));
    });
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('account service did not start listening')), timeoutMs);
    });
    try {
      await Promise.race([ready, timeout]);
    } catch (e) {
      child.kill();
      throw e;
    } finally {
      clearTimeout(timer);
    }
    return new AccountService(child, `http://127.0.0.1:${port}`);
  }

  async #json(method, route, body, token) {
    const headers = {};
    if (body !== undefined) headers['content-type'] = 'application/json';
    if (token) headers.authorization = `Bearer ${token}`;
    const res = await fetch(this.origin + route, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (reply.code !== 0) throw new Error(`${method} ${route}: ${reply.message}`);
    return reply.data;
  }

  reset() {
    return this.#json('POST', '/__control/reset', {});
  }

  switches(values) {
    return this.#json('POST', '/__control/switches', values);
  }

  // {email, password, balance?, stats?, aff_code?} -> the public user record
  seed(user) {
    return this.#json('POST', '/__control/seed', user);
  }

  codes() {
    return this.#json('GET', '/__control/codes');
  }

  requests() {
    return this.#json('GET', '/__control/requests');
  }

  // The service's own API (paths below /api/v1), as a user would call it.
  api(method, apiPath, body, token) {
    return this.#json(method, `/api/v1${apiPath}`, body, token);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill();
    await once(this.child, 'exit');
  }
}
