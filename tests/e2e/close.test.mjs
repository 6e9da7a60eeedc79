// Closing the program while a skill package install is writing into a folder of the user's:
// however the close comes (the window manager's close, the desktop session ending with SIGTERM
// or SIGHUP, Ctrl+C in the terminal that started it, the page's own exit), the process ends within
// 5 s and leaves the folder as it was or wholly installed, never half written, with no hidden file
// of the install's behind. A close during the package's download removes the partial download from
// the temporary folder within the same 5 s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { Session, APP_BINARY, ended, makeHome } from './lib/webdriver.mjs';
import { until, untilBeside } from './lib/page.mjs';
import { servePackages, writingNewFile, zipOf } from './lib/packages.mjs';

// Built beside the application (tests/CMakeLists.txt).
const WM_DELETE_WINDOW = path.resolve(path.dirname(APP_BINARY), '../tests/wm_delete_window');

const BIG = 250 * 1024 * 1024;
const PACKAGE_SKILL = '# Notes\n\nfrom the package\n';
// The user's own SKILL.md, which the package's replaces: not ASCII, CRLF, no final newline.
const USER_SKILL = Buffer.from('# 我的笔记\r\n\r\nmine, kept as it is', 'utf8');

let work;
let server;

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-e2e-close-'));
  // The SKILL.md first: by the time the big file is writing, the user's file has been replaced.
  const zip = zipOf(work, 'notes', [
    ['SKILL.md', PACKAGE_SKILL],
    ['big.bin', BIG],
  ]);
  return servePackages({ '/notes.zip': zip }).then((s) => (server = s));
});

after(() => {
  server?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const isHidden = (name) => name.startsWith('.') && (name.includes('.unpacking-') || name.includes('.replaced-'));

// Sends an install of the package at `url` into the project's .claude/skills/notes through the
// page's bridge, without waiting for its answer.
const startInstall = (session, project, url) =>
  session.execute(
    `const [payload] = arguments;
     window.webkit.messageHandlers.corvel
       .postMessage(JSON.stringify({ cmd: 'install_skill_package', payload }))
       .catch(() => {});`,
    [{ projectPath: project, packageUrl: url, sha256: null, installDirs: ['.claude/skills/notes'] }],
  );

const CLOSES = [
  ['the window manager closes the window', (session, pid) => execFileSync(WM_DELETE_WINDOW, [String(pid)])],
  ['the desktop session ends (SIGTERM)', (session, pid) => process.kill(pid, 'SIGTERM')],
  ['the terminal or session hangs up (SIGHUP)', (session, pid) => process.kill(pid, 'SIGHUP')],
  ['Ctrl+C in the terminal that started it (SIGINT)', (session, pid) => process.kill(pid, 'SIGINT')],
  [
    'the page asks to exit',
    // Sent once the script has returned, so the driver has its answer before the window goes.
    (session) =>
      session.execute(
        `setTimeout(() => window.webkit.messageHandlers.corvel
           .postMessage(JSON.stringify({ cmd: 'plugin:process|exit', payload: { code: 0 } })));`,
      ),
  ],
];

for (const [how, close] of CLOSES) {
  test(`closing during an install: ${how}`, async () => {
    const home = makeHome();
    const session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
    try {
      const pid = session.applicationPid();
      const project = path.join(home.home, 'project');
      const target = path.join(project, '.claude', 'skills', 'notes');
      fs.mkdirSync(target, { recursive: true });
      fs.writeFileSync(path.join(target, 'SKILL.md'), USER_SKILL);
      // The user's SKILL.md replaced (its roll-back copy a hidden file beside it), the big file
      // being written.
      const writing = () =>
        fs.readdirSync(target).some((name) => name.startsWith('.SKILL.md.replaced-')) &&
        writingNewFile(pid, target, 'big.bin');
      // Watched from the moment the install is sent: the program has just started, and the answer
      // to the script that sends it can come when the install has written its big file already.
      await untilBeside(
        startInstall(session, project, `${server.origin}/notes.zip`),
        writing,
        'the install writing its big file',
        60000,
        5,
      );

      const closed = Date.now();
      await close(session, pid);
      await until(() => ended(pid), 'the process to end', 10000, 20);
      const took = Date.now() - closed;
      assert.ok(took <= 5000, `the process ended ${took} ms after the close`);

      const names = fs.readdirSync(target).sort();
      assert.deepEqual(names.filter(isHidden), [], 'hidden files of the install');
      if (names.includes('big.bin')) {
        assert.deepEqual(names, ['SKILL.md', 'big.bin'], 'wholly installed');
        assert.equal(fs.readFileSync(path.join(target, 'SKILL.md'), 'utf8'), PACKAGE_SKILL);
        assert.equal(fs.statSync(path.join(target, 'big.bin')).size, BIG);
      } else {
        assert.deepEqual(names, ['SKILL.md'], 'as it was');
        assert.deepEqual(fs.readFileSync(path.join(target, 'SKILL.md')), USER_SKILL);
      }
    } finally {
      await session.stop();
      home.cleanup();
    }
  });
}

test('closing during a download: the partial download in the temporary folder goes before the process ends', async () => {
  // A package server that sends the head of a large package and the first part of its body, then
  // nothing more.
  const sockets = new Set();
  const stalled = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': 100 << 20 });
    res.write(Buffer.alloc(1 << 20));
  });
  stalled.on('connection', (socket) => sockets.add(socket));
  stalled.listen(0, '127.0.0.1');
  await once(stalled, 'listening');
  const home = makeHome();
  // The program's own temporary folder, empty.
  const tmp = path.join(home.home, 'tmp');
  fs.mkdirSync(tmp);
  const session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config, TMPDIR: tmp } });
  try {
    const pid = session.applicationPid();
    const project = path.join(home.home, 'project');
    fs.mkdirSync(project);
    await startInstall(session, project, `http://127.0.0.1:${stalled.address().port}/notes.zip`);
    const partial = () =>
      fs.readdirSync(tmp).some((name) => name.startsWith('.tmp') && fs.statSync(path.join(tmp, name)).size > 0);
    await until(partial, 'the partial download', 10000, 5);

    const closed = Date.now();
    process.kill(pid, 'SIGTERM');
    await until(() => ended(pid), 'the process to end', 10000, 20);
    const took = Date.now() - closed;
    assert.ok(took <= 5000, `the process ended ${took} ms after the close`);
    assert.deepEqual(fs.readdirSync(tmp), [], 'left in the temporary folder');
    assert.deepEqual(fs.readdirSync(project), [], 'written into the project');
  } finally {
    await session.stop();
    for (const socket of sockets) socket.destroy();
    stalled.close();
    home.cleanup();
  }
});
