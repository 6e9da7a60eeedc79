// A skill install that fails after it has replaced the user's SKILL.md, in the real window: while
// it writes its big file, the user's file is touched, given its own mode again, given an extended
// attribute, or hard-linked and unlinked. None of that changes its content, so the failed install
// must put back the user's bytes and leave nothing of its own in the folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Session, makeHome } from './lib/webdriver.mjs';
import { until, untilBeside } from './lib/page.mjs';
import { servePackages, withBadCrc, writingNewFile, zipOf } from './lib/packages.mjs';

const BIG = 250 * 1024 * 1024;
// The user's own SKILL.md: not ASCII, CRLF, no final newline.
const USER_SKILL = '# 我的笔记\r\n\r\nmine, kept as it is';

let work;
let server;
let home;
let session;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-e2e-touch-'));
  // SKILL.md first, replacing the user's; then the big file; then an entry whose data does not
  // match its CRC, which fails the install once the big file is in.
  const zip = zipOf(work, 'notes', [
    ['SKILL.md', '# Notes\n\nfrom the package\n'],
    ['big.bin', BIG],
    ['zz-last.md', 'the last entry\n'],
  ]);
  server = await servePackages({ '/notes.zip': withBadCrc(zip, 'zz-last.md') });
  home = makeHome();
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  server?.close();
  home?.cleanup();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Changes of the file's metadata only, as the user's tools make them.
const CHANGES = [
  ['touched', (file) => fs.utimesSync(file, new Date(), new Date())],
  ['given its own mode again', (file) => fs.chmodSync(file, fs.statSync(file).mode & 0o7777)],
  [
    'given an extended attribute',
    (file) => execFileSync('python3', ['-c', 'import os, sys; os.setxattr(sys.argv[1], "user.test", b"1")', file]),
  ],
  [
    'hard-linked and unlinked',
    (file) => {
      const link = path.join(home.home, 'SKILL.md.link');
      fs.linkSync(file, link);
      fs.unlinkSync(link);
    },
  ],
];

for (const [how, change] of CHANGES) {
  test(`a failed install puts back the user's SKILL.md that was ${how} while the install wrote`, async () => {
    const pid = session.applicationPid();
    const project = fs.mkdtempSync(path.join(home.home, 'project-'));
    const target = path.join(project, '.claude', 'skills', 'notes');
    const skill = path.join(target, 'SKILL.md');
    fs.mkdirSync(target, { recursive: true });
    fs.writeFileSync(skill, USER_SKILL, 'utf8');

    // Watched (below) from the moment the install is sent: the answer to the script that sends it
    // can come when the install has written its big file already.
    const sent = session.execute(
      `const [payload] = arguments;
       window.__install = null;
       window.webkit.messageHandlers.corvel
         .postMessage(JSON.stringify({ cmd: 'install_skill_package', payload }))
         .then(
           () => (window.__install = { ok: true }),
           (err) => (window.__install = { ok: false, error: err.message }),
         );`,
      [
        {
          projectPath: project,
          packageUrl: `${server.origin}/notes.zip`,
          sha256: null,
          installDirs: ['.claude/skills/notes'],
        },
      ],
    );
    // The user's SKILL.md replaced (its roll-back copy a hidden file beside it), the big file
    // being written.
    const writing = () =>
      fs.readdirSync(target).some((name) => name.startsWith('.SKILL.md.replaced-')) &&
      writingNewFile(pid, target, 'big.bin');
    await untilBeside(sent, writing, 'the install writing its big file', 60000, 5);
    // The program held still meanwhile, so that the change is made while the big file is written.
    process.kill(pid, 'SIGSTOP');
    try {
      change(skill);
      assert.ok(writingNewFile(pid, target, 'big.bin'), 'the big file being written');
    } finally {
      process.kill(pid, 'SIGCONT');
    }

    await sent;
    const answer = await until(() => session.execute('return window.__install;'), 'the install to answer', 60000);
    assert.equal(answer.ok, false, 'the install of a broken package succeeded');
    assert.match(answer.error, /^Failed to extract skill file: zz-last\.md: .*\bCRC\b/);
    // Compared as text: the user's holds no U+FFFD, so other bytes cannot read as equal.
    assert.equal(fs.readFileSync(skill, 'utf8'), USER_SKILL, "the user's SKILL.md");
    assert.deepEqual(fs.readdirSync(target), ['SKILL.md'], 'the folder after the failed install');
  });
}
