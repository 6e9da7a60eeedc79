// Large request benchmark: 10 MB of input (a large paste) reaches an embedded terminal of the
// real window while two timers fire every 16 ms, one in the page and one on the window's thread
// (bench/probe/main_loop_gaps.cpp, loaded with LD_PRELOAD). Sent two ways: as one 10 MB
// `write_terminal`, and as the terminal pane sends a paste (pieces of at most 4,096 UTF-16 units,
// each answered before the next, as writeTerminalChunked does). Prints for each way the longest
// gap between firings of each timer from the moment the page starts sending until just after the
// last reply (goal: at most 100 ms), against the same timers over a quiet stretch before; beside
// them the page's own part of the one request (making its text and handing it to the window,
// which holds the page's timer whatever the window does) and the time until the last reply.
//   node bench/large_request.mjs [build folder] [runs]
// The build needs -DCORVEL_AUTOMATION=ON (the window is driven through WebKitWebDriver) and a
// display (bench/large_request.sh starts Xvfb when there is none).
import fs from 'node:fs';
import path from 'node:path';
import { Session, makeHome } from '../tests/e2e/lib/webdriver.mjs';
import { percentile } from '../tests/e2e/lib/terminal_flood.mjs';

const build = path.resolve(process.argv[2] ?? 'build-bench');
const runs = Number(process.argv[3] ?? 5);
const BYTES = 10 * 1000 * 1000;
const median = (values) => percentile(values, 50);

// One run in the page: a terminal whose program swallows its input without echo, then the
// page's timer over a quiet stretch, then while the paste is sent and answered. Times are
// wall-clock milliseconds, to match them with the window's timer.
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
       const from = Date.now();
       const result = await work();
       const to = Date.now();
       await sleep(100);
       clearInterval(timer);
       longest = Math.max(longest, performance.now() - last);
       return { longest, from, to, ...result };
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
       // As the terminal pane sends a paste: pieces of at most 4,096 UTF-16 units that split no
       // surrogate pair, one after another.
       const pieces = await gaps(async () => {
         for (let start = 0; start < data.length; ) {
           let end = Math.min(start + 4096, data.length);
           const last = data.charCodeAt(end - 1);
           if (end < data.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
           await call('write_terminal', { id, data: data.slice(start, end) });
           start = end;
         }
         return {};
       });
       await sleep(200);
       const busy = await gaps(async () => {
         // As the page's bridge client sends a request.
         const t0 = performance.now();
         const reply = window.webkit.messageHandlers.corvel.postMessage(JSON.stringify({ cmd: 'write_terminal', payload: { id, data } }));
         const sending = performance.now() - t0;
         JSON.parse(await reply);
         return { sending };
       });
       await call('kill_terminal', { id });
       window.__corvel_event = hook;
       done({ quiet, busy, pieces, bytes: size });
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
    [BYTES],
  );
}

// The longest gap of the window's timer that overlaps [from, to] (wall-clock ms): a gap ends
// at its line's time. Firings on time are not written down: then the interval is the gap.
function windowGap(file, from, to) {
  let longest = 16;
  const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n') : [];
  for (const line of lines) {
    const [end, gap] = line.split(' ').map(Number);
    if (end >= from && end - gap <= to) longest = Math.max(longest, gap);
  }
  return longest;
}

const probe = path.join(build, 'bench/libmain_loop_gaps.so');
if (!fs.existsSync(probe)) throw new Error(`${probe} is missing: build the target main_loop_gaps`);
const home = makeHome();
try {
  const rows = [];
  let bytes = 0;
  for (let i = 0; i < runs; i++) {
    const gapsFile = path.join(home.home, `window-gaps-${i}.txt`);
    const session = await Session.start({
      binary: path.join(build, 'src/corvel-agent'),
      env: {
        HOME: home.home, XDG_CONFIG_HOME: home.config, SHELL: '/bin/sh', ENV: '',
        LD_PRELOAD: probe, CORVEL_MAIN_LOOP_GAPS: gapsFile,
      },
    });
    try {
      await session.command('POST', '/timeouts', { script: 120000 });
      const seen = await runInPage(session);
      if (seen.error) throw new Error(seen.error);
      const { quiet, busy, pieces } = seen;
      rows.push({
        pageQuiet: quiet.longest,
        pageBusy: busy.longest,
        pagePieces: pieces.longest,
        sending: busy.sending,
        windowQuiet: windowGap(gapsFile, quiet.from, quiet.to + 100),
        windowBusy: windowGap(gapsFile, busy.from, busy.to + 100),
        windowPieces: windowGap(gapsFile, pieces.from, pieces.to + 100),
        reply: busy.to - busy.from,
        replyPieces: pieces.to - pieces.from,
      });
      bytes = seen.bytes;
    } finally {
      await session.stop();
    }
  }
  const each = (key) => rows.map((r) => r[key].toFixed(0)).join(', ');
  const med = (key) => median(rows.map((r) => r[key])).toFixed(0);
  console.log(`runs: ${runs}, ${(bytes / 1e6).toFixed(1)} MB of terminal input`);
  console.log(`quiet, each run: window's timer ${each('windowQuiet')} ms; page's timer ${each('pageQuiet')} ms`);
  console.log(`as the terminal pane pastes (4,096-unit pieces), each run: window's timer ${each('windowPieces')} ms; ` +
    `page's timer ${each('pagePieces')} ms; last reply after ${each('replyPieces')} ms`);
  console.log(`as one write_terminal, each run: window's timer ${each('windowBusy')} ms; page's timer ${each('pageBusy')} ms ` +
    `(the page's own sending ${each('sending')} ms); reply after ${each('reply')} ms`);
  console.log(`median longest gap (goal <= 100 ms), quiet: window ${med('windowQuiet')} ms, page ${med('pageQuiet')} ms`);
  console.log(`  as the terminal pane pastes: window ${med('windowPieces')} ms, page ${med('pagePieces')} ms; ` +
    `last reply after ${med('replyPieces')} ms`);
  console.log(`  as one write_terminal: window ${med('windowBusy')} ms, page ${med('pageBusy')} ms ` +
    `(of which the page's own sending ${med('sending')} ms); reply after ${med('reply')} ms`);
} finally {
  home.cleanup();
}
