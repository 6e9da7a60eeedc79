// A terminal that prints 30 MB in the real window: every character reaches the page, in order
// and undamaged, while short commands keep answering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, makeHome } from './lib/webdriver.mjs';
import { percentile, runFlood, writeFloodFile } from './lib/terminal_flood.mjs';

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

test('a 30 MB flood arrives whole while short commands keep answering', async () => {
  const file = path.join(home.home, 'flood.txt');
  const expected = writeFloodFile(file, 30 * 1000 * 1000);
  const seen = await runFlood(session, file);
  assert.equal(seen.error, undefined);
  const p95 = percentile(seen.latencies, 95);
  console.log(
    `flood: ${(expected.bytes / 1e6).toFixed(1)} MB in ${seen.ms?.toFixed(0)} ms, ${seen.events} output events; ` +
      `short command during the flood: ${seen.latencies.length} calls, p50 ${percentile(seen.latencies, 50)?.toFixed(1)} ms, ` +
      `p95 ${p95?.toFixed(1)} ms, max ${Math.max(...seen.latencies).toFixed(1)} ms`,
  );
  assert.ok(seen.found, 'the start line and the end marker reached the page');
  assert.equal(seen.replacements, 0);
  assert.equal(seen.chars, expected.chars);
  assert.equal(seen.hash, expected.hash);
  assert.ok(seen.inOrder, 'every output event came once, in sequence order');
  assert.ok(seen.latencies.length >= 10, 'short commands were sent during the flood');
  // Loose: the goal is far lower (see the terminal output benchmark); this catches replies
  // queued behind the whole flood.
  assert.ok(p95 < 1000, `p95 of a short command during the flood: ${p95} ms`);
});
