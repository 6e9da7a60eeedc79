// The application's data folder, which holds the web view's storage (the page keeps its sign-in
// there), is the user's alone once the window runs: a new one is made so, an existing one that
// others could read is closed, and what it holds is left as it was. A link in its place to a
// folder that is not the program's own (the home folder, a folder shared with a group) leaves
// that folder's mode as it is, and the window works all the same.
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

// How the data folder is there before the window starts: what it makes of it, and the folder whose
// mode it checks (the data folder, or the folder a link in its place leads to) with the mode it
// must have then.
const CASES = [
  ['a new data folder', () => ({}), '700'],
  [
    'an existing data folder of mode 0755',
    (folder) => {
      fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
      fs.chmodSync(folder, 0o755);
      const kept = path.join(folder, 'settings.json');
      fs.writeFileSync(kept, '{}\n', { mode: 0o644 });
      fs.chmodSync(kept, 0o644);
      return { kept };
    },
    '700',
  ],
  // A link in its place that leads to a folder that is not the program's own: left as it is.
  [
    'a link to the home folder',
    (folder, home) => {
      fs.chmodSync(home.home, 0o755);
      fs.mkdirSync(path.dirname(folder), { recursive: true });
      fs.symlinkSync(home.home, folder);
      return { checked: home.home };
    },
    '755',
  ],
  [
    'a link to a team folder shared with a group (2775)',
    (folder, home) => {
      const team = path.join(home.home, 'team');
      fs.mkdirSync(team);
      fs.chmodSync(team, 0o2775);
      fs.mkdirSync(path.dirname(folder), { recursive: true });
      fs.symlinkSync(team, folder);
      return { checked: team };
    },
    '2775',
  ],
];

for (const [name, prepare, expected] of CASES) {
  test(`${name}: the page keeps its storage in it, and the folder's mode is ${expected}`, async () => {
    const home = makeHome();
    const dataHome = path.join(home.home, 'data');
    const folder = path.join(dataHome, IDENTIFIER);
    const { kept, checked = folder } = prepare(folder, home);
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
      assert.equal(mode(checked).toString(8), expected);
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
