// An embedded terminal driven from the page: the shell runs, its output arrives as numbered
// chunks and events, and it ends when killed. Writes that the bridge refuses or that are large.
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

test('a paste into a terminal whose program does not read holds no other command', async () => {
  const result = await session.executeAsync(
    `const done = arguments[0];
     const call = (cmd, payload) =>
       window.webkit.messageHandlers.corvel.postMessage(JSON.stringify({ cmd, payload })).then(JSON.parse);
     // Milliseconds until the call answers; null when it has not answered within five seconds.
     const timed = (cmd, payload) => {
       const t0 = performance.now();
       return Promise.race([
         call(cmd, payload).then(() => performance.now() - t0),
         new Promise((r) => setTimeout(() => r(null), 5000)),
       ]);
     };
     (async () => {
       const id = await call('spawn_terminal', { cwd: '', command: 'echo SLEEPING-$((6*7)); exec sleep 100000', cols: 80, rows: 24 });
       for (let i = 0; i < 100; i++) {
         const read = await call('read_terminal_buffer', { id, afterSeq: 0 });
         if (read.chunks.map((c) => c.data).join('').includes('SLEEPING-42')) break;
         await new Promise((r) => setTimeout(r, 50));
       }
       const paste = ('p'.repeat(79) + '\\r').repeat(3900);
       const ms = {};
       ms.write = await timed('write_terminal', { id, data: paste });
       ms.check_node_version = await timed('check_node_version', { versionStr: 'v22.14.0' });
       ms.get_current_mirrors = await timed('get_current_mirrors', {});
       ms.read_terminal_buffer = await timed('read_terminal_buffer', { id, afterSeq: 0 });
       ms.kill_terminal = await timed('kill_terminal', { id });
       done(ms);
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
  );
  assert.equal(result.error, undefined);
  console.log(`answers while a 300 KB paste is pending (ms): ${JSON.stringify(result)}`);
  // Loose, for a loaded machine: a command held behind the write does not answer at all.
  for (const [command, ms] of Object.entries(result)) {
    assert.ok(ms !== null && ms < 1000, `${command} answered after ${ms} ms`);
  }
});

test('a write whose text holds a lone surrogate is refused by name, raw or escaped', async () => {
  const result = await session.executeAsync(
    `const done = arguments[0];
     const post = (text) =>
       window.webkit.messageHandlers.corvel.postMessage(text).then(() => 'answered', (e) => e.message);
     // Made by hand, not by JSON.stringify: the string holds the unpaired code unit itself.
     const raw = '{"cmd":"write_terminal","payload":{"id":1,"data":"a\\uD800b"}}';
     // JSON.stringify writes it as the escape "\\ud800".
     const escaped = JSON.stringify({ cmd: 'write_terminal', payload: { id: 1, data: 'a\\uD800b' } });
     Promise.all([post(raw), post(escaped)]).then(([rawReply, escapedReply]) =>
       done({ rawReply, escapedReply, rawUnit: raw.charCodeAt(raw.indexOf('"a') + 2), escaped }));`,
  );
  assert.equal(result.rawUnit, 0xd800);
  assert.match(result.escaped, /"a\\ud800b"/);
  assert.equal(result.rawReply, 'invalid request: lone surrogate in a string');
  assert.equal(result.escapedReply, 'invalid request: lone surrogate in a string');
});

// On the host's side a request arrives as a value of a script context that WebKit keeps for the
// messages' values and tears down once nothing has used it for 10 s; in the test build a 40 MB
// request takes about that long by itself. The program must live through that teardown, whether
// it comes while the request is under way or after its reply.
test('a 40 MB write is answered, and the program lives on once the window has been quiet', async () => {
  // Notes the page's last exchange with the host: a request, a reply or a batch of events.
  await session.execute(
    `window.__lastExchange = Date.now();
     const note = () => { window.__lastExchange = Date.now(); };
     const handler = window.webkit.messageHandlers.corvel;
     const post = handler.postMessage.bind(handler);
     handler.postMessage = (text) => { note(); return post(text).finally(note); };
     const batch = window.__corvel_batch;
     window.__corvel_batch = (messages) => { note(); return batch(messages); };`,
  );
  const reply = await session.executeAsync(
    `const done = arguments[0];
     const text = JSON.stringify({ cmd: 'write_terminal', payload: { id: 99999, data: 'x'.repeat(40e6) } });
     window.webkit.messageHandlers.corvel.postMessage(text).then(() => done('answered'), (e) => done(e.message));`,
  );
  assert.equal(reply, 'Terminal 99999 does not exist');
  // Twelve seconds without an exchange (a program that has ended fails the next call at once).
  const deadline = Date.now() + 120000;
  for (let quiet = 0; quiet <= 12000; ) {
    assert.ok(Date.now() < deadline, 'the page and the host were never quiet for twelve seconds');
    await new Promise((r) => setTimeout(r, 12100 - quiet));
    quiet = await session.execute('return Date.now() - window.__lastExchange;');
  }
  assert.deepEqual(await session.invoke('no_such_command'), {
    ok: false,
    error: 'Command no_such_command not found',
  });
});
