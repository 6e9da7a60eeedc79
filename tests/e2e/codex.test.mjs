// The real Codex command line reads what apply_agent_config wrote into its config.toml and .env:
// for each fixture (dotted keys, multi-line strings, byte-order marks) the command is applied
// through the page's bridge, then `codex exec` runs one request against a loopback server
// standing in for the service, which must see the applied key and model. A config.toml that
// Codex cannot parse fails the test. Codex comes from npm into a cache folder of this test;
// without the registry the test is skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Session, makeHome } from './lib/webdriver.mjs';
import { SERVICE_PORT } from './lib/account-service.mjs';

const CODEX_PACKAGE = '@openai/codex@0.177.3';
const CACHE = path.join(import.meta.dirname, '.cache', CODEX_PACKAGE.replace(/[@/]/g, '_'));
const CODEX_BIN = path.join(CACHE, 'node_modules', '.bin', 'codex');

// Installs the package into the cache folder once; gives the reason when it cannot be had.
function installCodex() {
  if (fs.existsSync(CODEX_BIN)) return null;
  fs.mkdirSync(CACHE, { recursive: true });
  const npm = spawnSync(
    'npm',
    ['install', '--prefix', CACHE, '--no-save', '--no-audit', '--no-fund', '--loglevel=error', CODEX_PACKAGE],
    { encoding: 'utf8', timeout: 10 * 60 * 1000 },
  );
  if (npm.status === 0 && fs.existsSync(CODEX_BIN)) return null;
  const detail = (npm.error?.message ?? npm.stderr ?? '').trim().split('\n').slice(-3).join(' ');
  return `the Codex command line (${CODEX_PACKAGE}) could not be installed from npm: ${detail || `exit ${npm.status}`}`;
}

const unavailable = installCodex();
if (unavailable) console.log(`# skipped: ${unavailable}`);

// The part of the Responses API that `codex exec` calls: one streamed answer per request.
function startResponsesServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/responses') {
        res.writeHead(404).end();
        return;
      }
      let model = null;
      try {
        model = JSON.parse(body).model;
      } catch {
        // recorded as null
      }
      seen.push({ authorization: req.headers.authorization ?? null, model });
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const event = (data) => res.write(`event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`);
      event({ type: 'response.created', response: { id: 'resp_1' } });
      event({
        type: 'response.output_item.done',
        item: { type: 'message', role: 'assistant', id: 'msg_1', content: [{ type: 'output_text', text: 'pong' }] },
      });
      event({
        type: 'response.completed',
        response: {
          id: 'resp_1',
          usage: { input_tokens: 1, input_tokens_details: null, output_tokens: 1, output_tokens_details: null, total_tokens: 2 },
        },
      });
      res.end();
    });
  });
  server.listen(SERVICE_PORT, '127.0.0.1');
  return { server, seen };
}

// Runs one request through Codex with its home in the test's profile; only the files tell it
// the provider, the model and the key.
async function codexExec(home, workdir) {
  const child = spawn(CODEX_BIN, ['exec', '--skip-git-repo-check', 'ping'], {
    cwd: workdir,
    env: {
      PATH: `${path.dirname(process.execPath)}:/usr/bin:/bin`,
      HOME: home,
      CODEX_HOME: path.join(home, '.codex'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
  const [code] = await once(child, 'exit');
  clearTimeout(timer);
  return { code, output };
}

const BOM = '\uFEFF';

// Each: a name, config.toml before the command (null: none), and .env before it (optional).
const FIXTURES = [
  ['no config.toml yet', null],
  [
    'provider keys as dotted keys in the root',
    'model_providers.corvel.name = "mine"\nmodel_providers.corvel.base_url = "http://old/v1" # old\n',
  ],
  [
    'sandbox key dotted in the root, provider keys dotted under their parent table',
    'sandbox_workspace_write.network_access = false\n\n[model_providers]\ncorvel . "wire_api" = "chat"\n',
  ],
  ['a multi-line string holding a key line and a header', 'instructions = """\nmodel = "text"\n[notes]\n"""\n'],
  [
    'keys the command sets hold multi-line values',
    'model = """\no3\n"""\n[model_providers.corvel]\nbase_url = \'\'\'\nhttp://old/v1\'\'\'\n',
  ],
  // Codex skips a byte-order mark at the start of config.toml; it must stay first, and the line
  // right after it is one of the keys the command replaces.
  ['a byte-order mark, then the model line', `${BOM}model = "o3"\napproval_policy = "never"\n`],
  // Codex's .env reader does not skip the mark: to it the first line is no variable, so the
  // command's own line must follow it.
  [
    'a .env whose byte-order mark stands before an old key',
    null,
    `${BOM}OPENAI_CORVEL_API_KEY = sk-old\n`,
  ],
];

let session;
let home;
let responses;

before(async () => {
  if (unavailable) return;
  home = makeHome();
  responses = startResponsesServer();
  await once(responses.server, 'listening');
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  if (responses) {
    responses.server.close();
    await once(responses.server, 'close');
  }
  home?.cleanup();
});

for (const [index, [name, before, envBefore]] of FIXTURES.entries()) {
  test(`Codex runs on what the command wrote: ${name}`, { skip: unavailable ?? false }, async () => {
    const codexDir = path.join(home.home, '.codex');
    fs.rmSync(codexDir, { recursive: true, force: true });
    if (before !== null) {
      fs.mkdirSync(codexDir, { recursive: true });
      fs.writeFileSync(path.join(codexDir, 'config.toml'), before);
    }
    if (envBefore !== undefined) {
      fs.mkdirSync(codexDir, { recursive: true });
      fs.writeFileSync(path.join(codexDir, '.env'), envBefore);
    }
    const apiKey = `sk-e2e-${index}`;
    const reply = await session.invoke('apply_agent_config', { agent: 'codex', apiKey, model: 'ignored' });
    assert.deepEqual(reply, { ok: true, value: null });

    const workdir = fs.mkdtempSync(path.join(home.home, 'work-'));
    responses.seen.length = 0;
    const { code, output } = await codexExec(home.home, workdir);
    const written = fs.readFileSync(path.join(codexDir, 'config.toml'), 'utf8');
    assert.equal(code, 0, `codex exec failed on\n${written}\n${output}`);
    // A byte-order mark the file began with is still its start, and nowhere else.
    assert.equal(written.startsWith(BOM), before?.startsWith(BOM) ?? false, written);
    assert.ok(!written.slice(1).includes(BOM), written);
    assert.ok(responses.seen.length > 0, `codex sent no request:\n${output}`);
    for (const request of responses.seen) {
      assert.deepEqual(request, { authorization: `Bearer ${apiKey}`, model: 'gpt-5.5' });
    }
  });
}
