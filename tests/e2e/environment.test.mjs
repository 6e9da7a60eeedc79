// The environment check from the page, against fake tools on PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, makeHome } from './lib/webdriver.mjs';

let session;
let home;
let tools;

// name -> what its "--version" prints
const FAKE_TOOLS = {
  git: 'git version 2.47.1',
  node: 'v22.14.0',
  npm: '10.9.2',
  pnpm: '9.15.0',
  python: 'Python 3.12.8',
  pip: 'pip 24.3.1 from /fake/site-packages/pip (python 3.12)',
  uv: 'uv 0.5.11',
  claude: '1.0.33 (Claude Code)',
  codex: 'codex-cli 0.20.0',
  opencode: '0.3.110',
};

function writeTool(file, output) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\necho '${output}'\n`, { mode: 0o755 });
}

before(async () => {
  home = makeHome();
  tools = path.join(home.home, 'tools');
  for (const [name, output] of Object.entries(FAKE_TOOLS)) writeTool(path.join(tools, 'cmd', name), output);
  // Git's own bash: <git>/../../bin/bash
  writeTool(path.join(tools, 'bin', 'bash'), 'GNU bash, version 5.2.37(1)-release');
  session = await Session.start({
    env: {
      HOME: home.home,
      XDG_CONFIG_HOME: home.config,
      PATH: `${path.join(tools, 'cmd')}:/usr/local/bin:/usr/bin:/bin`,
    },
  });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

test('check_environment reports all eleven tools with the fake tools versions and paths', async () => {
  const { ok, value } = await session.invoke('check_environment');
  assert.equal(ok, true);
  // Key order as the page sees it (WebDriver's own transport does not keep object order).
  const keys = await session.executeAsync(
    `const done = arguments[0];
     window.webkit.messageHandlers.corvel
       .postMessage(JSON.stringify({ cmd: 'check_environment', payload: {} }))
       .then((text) => done(Object.keys(JSON.parse(text))), (e) => done(e.message));`,
  );
  assert.deepEqual(keys, [
    'git', 'git_bash', 'node', 'npm', 'pnpm', 'python', 'pip', 'uv', 'claude', 'codex', 'opencode',
  ]);
  for (const [key, entry] of Object.entries(value)) {
    assert.equal(entry.name, key);
    assert.equal(entry.installed, true, key);
  }
  for (const name of ['node', 'npm', 'pnpm', 'python', 'pip', 'uv', 'claude', 'codex', 'opencode', 'git']) {
    assert.equal(value[name].path, path.join(tools, 'cmd', name), name);
  }
  assert.equal(value.node.version, '22.14.0');
  assert.equal(value.claude.version, '1.0.33 (Claude Code)');
  assert.equal(value.git_bash.path, path.join(tools, 'bin', 'bash'));
  assert.equal(value.git_bash.version, null);
  assert.equal(value.git.version, 'Git git version 2.47.1; Bash available');
});
