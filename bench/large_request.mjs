// Large request benchmark: the page sends a 10 MB `write_terminal` (a large paste) to an
// embedded terminal of the real window while a page timer fires every 16 ms. Prints the
// longest gap between the timer's firings while the request is on its way and answered
// (goal: at most 100 ms), against the longest gap over the same time with nothing sent, and
// the time until the reply.
//   node bench/large_request.mjs [build folder] [runs]
// The build needs -DCORVEL_AUTOMATION=ON (the window is driven through WebKitWebDriver) and a
// display (bench/large_request.sh starts Xvfb when there is none).
import path from 'node:path';
import { Session, makeHome } from '../tests/e2e/lib/webdriver.mjs';
import { percentile } from '../tests/e2e/lib/terminal_flood.mjs';

const build = path.resolve(process.argv[2] ?? 'build-bench');
const runs = Number(process.argv[3] ?? 5);
const BYTES = 10 * 1000 * 1000;
const median = (values) => percentile(values, 50);

// One run in the page: a terminal whose program swallows its input without echo, then the
// timer over a quiet stretch, then the timer while the paste is sent and answered.
function runInPage(session) {
  return session.executeAsync(
    `const [bytes, done] = arguments;
     const call = (cmd, payload) =>
       window.webkit.messageHandlers.corvel.postMessage(JSON.stringify({ cmd, payload })).then(JSON.parse);
     const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
     // Longest gap between firings of a 16 ms timer while 'work' runs (and 100 ms after).
     const gaps = async (work) => {
       let last = performance.now();
       let longest = 0;
       const timer = setInterval(() => {
         const now = performance.now();
         longest = Math.max(longest, now - last);
         last = now;
       }, 16);
       const t0 = performance.now();
       await work();
       const ms = performance.now() - t0;
       await sleep(100);
       clearInterval(timer);
       longest = Math.max(longest, performance.now() - last);
       return { longest, ms };
     };
     let output = '';
     const hook = window.__corvel_event;
     window.__corvel_event = (name, payload) => {
       if (name.startsWith('terminal-output-')) output = (output + payload.data).slice(-4096);
       hook(name, payload);
     };
     (async () => {
       const id = await call('spawn_terminal', {
         cwd: '', command: 'stty raw -echo; echo SINK-$((6*7)); exec cat > /dev/null', cols: 120, rows: 30,
       });
       const deadline = performance.now() + 20000;
       while (!output.includes('SINK-42')) {
         if (performance.now() > deadline) throw new Error('the terminal did not start its program');
         await sleep(20);
       }
       // A paste: lines of ASCII with some three-byte characters, 'bytes' bytes of UTF-8.
       const encoder = new TextEncoder();
       const parts = [];
       let size = 0;
       for (let i = 0; size < bytes; i++) {
         const line = i + ' ' + (i % 3 === 0 ? '中文输入，' : '') + 'abcdefghijklmnopqrstuvwxyz0123456789'.slice(0, 20 + (i % 17)) + '\\n';
         parts.push(line);
         size += encoder.encode(line).length;
       }
       const data = parts.join('');
       await sleep(200);
       const quiet = await gaps(() => sleep(300));
       const busy = await gaps(() => call('write_terminal', { id, data }));
       await call('kill_terminal', { id });
       window.__corvel_event = hook;
       done({ quiet: quiet.longest, busy: busy.longest, replyMs: busy.ms, bytes: size });
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
    [BYTES],
  );
}

const home = makeHome();
try {
  const quiet = [];
  const busy = [];
  const reply = [];
  let bytes = 0;
  for (let i = 0; i < runs; i++) {
    const session = await Session.start({
      binary: path.join(build, 'src/corvel-agent'),
      env: { HOME: home.home, XDG_CONFIG_HOME: home.config, SHELL: '/bin/sh', ENV: '' },
    });
    try {
      await session.command('POST', '/timeouts', { script: 120000 });
      const seen = await runInPage(session);
      if (seen.error) throw new Error(seen.error);
      quiet.push(seen.quiet);
      busy.push(seen.busy);
      reply.push(seen.replyMs);
      bytes = seen.bytes;
    } finally {
      await session.stop();
    }
  }
  const fmt = (values) => values.map((v) => v.toFixed(0)).join(', ');
  console.log(`runs: ${runs}, write_terminal of ${(bytes / 1e6).toFixed(1)} MB`);
  console.log(`longest timer gap, each run: quiet ${fmt(quiet)} ms; during the request ${fmt(busy)} ms`);
  console.log(`reply after, each run: ${fmt(reply)} ms`);
  console.log(
    `median longest gap: ${median(busy).toFixed(0)} ms during the request (goal <= 100 ms), ` +
      `${median(quiet).toFixed(0)} ms quiet; median reply after ${median(reply).toFixed(0)} ms`,
  );
} finally {
  home.cleanup();
}
