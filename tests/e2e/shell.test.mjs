// The application shell in its real window: embedded pages, the bridge, the access check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { Session, APP_BINARY, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';

let session;
let home;

before(async () => {
  home = makeHome();
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

test('the page loads from the embedded files and a reload on a route still gets the document', async () => {
  assert.equal(await session.url(), `${APP_ORIGIN}/`);
  // The application frame is rendered at start, with its navigation.
  await session.waitFor('nav');
  assert.match(await session.execute('return document.body.innerText;'), /仪表盘/);
  await session.navigate(`${APP_ORIGIN}/terminal`);
  await session.waitForApp();
  assert.equal(await session.url(), `${APP_ORIGIN}/terminal`);
  const root = await session.execute('return document.getElementById("root") !== null;');
  assert.equal(root, true);
});

test('plugin commands pass the access check', async () => {
  assert.deepEqual(await session.invoke('plugin:app|version'), { ok: true, value: '0.3.1' });
  assert.deepEqual(await session.invoke('plugin:shell|execute', { program: 'sh' }), {
    ok: false,
    error: 'Command plugin:shell|execute not allowed by ACL',
  });
  assert.deepEqual(await session.invoke('plugin:window|set_title', { value: 'x' }), {
    ok: false,
    error: 'Command plugin:window|set_title not allowed by ACL',
  });
});

test('own commands: unknown names and argument errors come back with their exact texts', async () => {
  assert.deepEqual(await session.invoke('check-environment'), {
    ok: false,
    error: 'Command check-environment not found',
  });
  assert.deepEqual(await session.invoke('set_mirror', { tool: 'npm' }), {
    ok: false,
    error: 'invalid args `url` for command `set_mirror`: command set_mirror missing required key url',
  });
  assert.deepEqual(await session.invoke('write_terminal', { id: -1, data: 'x' }), {
    ok: false,
    error: 'invalid args `id` for command `write_terminal`: invalid value: integer `-1`, expected u64',
  });
});

test('navigation to any other origin is refused', async () => {
  await session.execute('window.location.href = "http://127.0.0.1:9/elsewhere";');
  await new Promise((r) => setTimeout(r, 500));
  assert.ok((await session.url()).startsWith(APP_ORIGIN));
});

test('web storage outlives a restart of the program', async () => {
  await session.execute('localStorage.setItem("corvel-e2e", "kept");');
  await session.stop();
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
  assert.equal(await session.execute('return localStorage.getItem("corvel-e2e");'), 'kept');
});

test('the program exits with 101 when it cannot open a display', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync(APP_BINARY, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 101);
  assert.equal(run.stderr.trim().split('\n').length, 1);
});
