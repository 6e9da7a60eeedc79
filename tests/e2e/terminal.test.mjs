// An embedded terminal driven from the page: the shell runs, its output arrives as numbered
// chunks and events, and it ends when killed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, makeHome } from './lib/webdriver.mjs';

let session;
let home;

before(async () => {
  home = makeHome();
  session = await Session.start({
    env: { HOME: home.home, XDG_CONFIG_HOME: home.config, SHELL: '/bin/sh', ENV: '' },
  });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

test('a terminal spawned from the page runs its command and streams numbered output', async () => {
  const result = await session.executeAsync(
    `const done = arguments[0];
     const call = (cmd, payload) =>
       window.webkit.messageHandlers.corvel.postMessage(JSON.stringify({ cmd, payload })).then(JSON.parse);
     const events = [];
     const hook = window.__corvel_event;
     window.__corvel_event = (name, payload) => {
       if (name.startsWith('terminal-output-')) events.push(payload);
       hook(name, payload);
     };
     (async () => {
       const id = await call('spawn_terminal', { cwd: '', command: 'echo corvel-$((6*7))', cols: 80, rows: 24 });
       let text = '';
       let read;
       for (let i = 0; i < 100 && !text.includes('corvel-42'); i++) {
         await new Promise((r) => setTimeout(r, 100));
         read = await call('read_terminal_buffer', { id, afterSeq: 0 });
         text = read.chunks.map((c) => c.data).join('');
       }
       await call('kill_terminal', { id });
       const gone = await call('read_terminal_buffer', { id }).then(() => 'still there', (e) => String(e.message));
       done({ id, text, seqs: read.chunks.map((c) => c.seq), events: events.length, gone });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
  );
  assert.equal(result.error, undefined);
  assert.equal(result.id, 1);
  assert.match(result.text, /corvel-42/);
  assert.deepEqual(result.seqs, result.seqs.map((_, i) => i + 1));
  assert.ok(result.events >= result.seqs.length);
  assert.equal(result.gone, 'Terminal 1 does not exist');
});
