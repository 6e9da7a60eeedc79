// The application's data folder, which holds the web view's storage (the page keeps its sign-in
// there), is the user's alone once the window runs: a new one is made so, an existing one that
// others could read is closed, and what it holds is left as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { until } from './lib/page.mjs';

const IDENTIFIER = 'com.quorvane.app';
const mode = (file) => fs.statSync(file).mode & 0o7777;

// Every path under `folder`, relative to it.
const tree = (folder) => fs.readdirSync(folder, { recursive: true }).map(String);

for (const [name, prepare] of [
  ['a new data folder', () => null],
  [
    'an existing data folder of mode 0755',
    (folder) => {
      fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
      fs.chmodSync(folder, 0o755);
      const kept = path.join(folder, 'settings.json');
      fs.writeFileSync(kept, '{}\n', { mode: 0o644 });
      fs.chmodSync(kept, 0o644);
      return kept;
    },
  ],
]) {
  test(`${name} is the user's alone while the page keeps its storage in it`, async () => {
    const home = makeHome();
    const dataHome = path.join(home.home, 'data');
    const folder = path.join(dataHome, IDENTIFIER);
    const kept = prepare(folder);
    const session = await Session.start({
      env: { HOME: home.home, XDG_CONFIG_HOME: home.config, XDG_DATA_HOME: dataHome },
    });
    try {
      await session.navigate(`${APP_ORIGIN}/`);
      await session.waitForApp();
      await session.execute('localStorage.setItem("probe", "kept"); return null;');
      await until(
        () => fs.existsSync(folder) && tree(folder).some((p) => p.startsWith('localstorage')),
        'the web view to write its storage into the data folder',
        15000,
      );
      assert.equal(mode(folder).toString(8), '700');
      if (kept) {
        assert.equal(mode(kept).toString(8), '644', 'a file inside keeps its mode');
        assert.equal(fs.readFileSync(kept, 'utf8'), '{}\n');
      }
    } finally {
      await session.stop();
      home.cleanup();
    }
  });
}
