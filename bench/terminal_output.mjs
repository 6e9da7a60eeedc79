// Terminal output benchmark: `cat` of a 30 MB file in an embedded terminal of the real window,
// through spawn_terminal and the event delivery to the page (the page counts and hashes every
// character), against reading the same kind of pseudo terminal in a bare loop. The flood starts
// once the window has finished starting (see waitUntilQuiet). Prints the
// median times, their ratio (bare / window: 1.0 means the page keeps up with the terminal) and
// the latency of a short command sent every 10 ms during the window's runs.
//   node bench/terminal_output.mjs [build folder] [runs]
// The build needs -DCORVEL_AUTOMATION=ON (the window is driven through WebKitWebDriver) and a
// display (bench/terminal_output.sh starts Xvfb when there is none).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Session, makeHome } from '../tests/e2e/lib/webdriver.mjs';
import { percentile, runFlood, writeFloodFile } from '../tests/e2e/lib/terminal_flood.mjs';

const build = path.resolve(process.argv[2] ?? 'build-bench');
const runs = Number(process.argv[3] ?? 3);
const median = (values) => percentile(values, 50);

// CPU time (clock ticks) of every process under `root`, by process id.
function cpuTicksUnder(root) {
  const parent = new Map();
  const ticks = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(entry), Number(fields[1]));
    ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
  }
  const under = new Map();
  for (const pid of ticks.keys()) {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) {
      if (p === root) {
        under.set(pid, ticks.get(pid));
        break;
      }
    }
  }
  return under;
}

// Waits until the window has finished starting: its start-up checks run programs and keep
// several cores busy for a second or two, which is not what this benchmark measures. Quiet:
// the window's processes used at most 2 clock ticks (20 ms) in each of two half seconds.
async function waitUntilQuiet(root, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let before = cpuTicksUnder(root);
  let quiet = 0;
  while (quiet < 2) {
    if (Date.now() > deadline) throw new Error('the window did not become quiet');
    await new Promise((r) => setTimeout(r, 500));
    const now = cpuTicksUnder(root);
    let used = 0;
    for (const [pid, ticks] of now) used += ticks - (before.get(pid) ?? 0);
    quiet = used <= 2 ? quiet + 1 : 0;
    before = now;
  }
}

const home = makeHome();
try {
  const file = path.join(home.home, 'flood.txt');
  const expected = writeFloodFile(file, 30 * 1000 * 1000);

  // The bare loop's speed drifts with the machine's state: each run measures it right before
  // the window's flood, once the window is quiet.
  const bare = [];
  const windowMs = [];
  const latencies = [];
  for (let i = 0; i < runs; i++) {
    const session = await Session.start({
      binary: path.join(build, 'src/corvel-agent'),
      env: { HOME: home.home, XDG_CONFIG_HOME: home.config, SHELL: '/bin/sh', ENV: '' },
    });
    try {
      await waitUntilQuiet(session.driver.pid);
      const out = spawnSync(path.join(build, 'bench/pty_bare_read'), [file], { encoding: 'utf8' });
      if (out.status !== 0) throw new Error(`pty_bare_read failed: ${out.stderr}`);
      bare.push(Number(/^ms=(.*)$/m.exec(out.stdout)[1]));

      const seen = await runFlood(session, file);
      if (seen.error) throw new Error(seen.error);
      if (seen.chars !== expected.chars || seen.hash !== expected.hash) {
        throw new Error(`the page got ${seen.chars} characters, expected ${expected.chars}`);
      }
      windowMs.push(seen.ms);
      latencies.push(...seen.latencies);
    } finally {
      await session.stop();
    }
  }

  const b = median(bare);
  const w = median(windowMs);
  console.log(`runs: ${runs}, ${(expected.bytes / 1e6).toFixed(1)} MB`);
  console.log(`each run, bare / window: ${bare.map((b, i) => `${b.toFixed(0)} / ${windowMs[i].toFixed(0)} ms`).join(', ')}`);
  console.log(`bare pty read loop: ${b.toFixed(0)} ms (${(expected.bytes / 1e3 / b).toFixed(1)} MB/s)`);
  console.log(`through the window: ${w.toFixed(0)} ms (${(expected.bytes / 1e3 / w).toFixed(1)} MB/s)`);
  console.log(`ratio: ${(b / w).toFixed(2)} (goal >= 0.8)`);
  console.log(
    `short command during the flood: ${latencies.length} calls, p50 ${percentile(latencies, 50).toFixed(1)} ms, ` +
      `p95 ${percentile(latencies, 95).toFixed(1)} ms (goal < 250 ms)`,
  );
} finally {
  home.cleanup();
}
