// The skills page in the real window: installs of two cards, one clicked twice, running into the
// same skill folders at once, each failing at its package's last entry. The user's own files in
// those folders must come out of it as they were, with nothing of the packages left beside them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { AccountService } from './lib/account-service.mjs';
import { clickNavLink, until, untilPasses } from './lib/page.mjs';
import { servePackages } from './lib/packages.mjs';
import { makeZip } from './fake-account-service/server.mjs';

let service;
let session;
let home;

before(async () => {
  service = await AccountService.start();
  home = makeHome();
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  await service?.stop();
  home?.cleanup();
});

// Every file and folder under `dir`, as relative paths with "/", sorted; hidden names included.
function tree(dir) {
  return fs
    .readdirSync(dir, { recursive: true })
    .map((name) => name.split(path.sep).join('/'))
    .sort();
}

const SKILL_DIRS = ['.claude/skills', '.codex/skills', '.agents/skills'];
// Large enough that an install is still unpacking when the next click starts another.
const BIG_FILE_BYTES = 48 << 20;

// A package of one card: the user's two file names with its own text, a new file in a new
// folder, a large file, and a last entry whose data does not match its CRC.
function brokenPackage(card) {
  const text = (s) => Buffer.from(s, 'utf8');
  return makeZip([
    ['skill/SKILL.md', text(`# ${card}: the package's skill\n`)],
    ['skill/existing.md', text(`${card}: the package's existing.md\n`)],
    [`skill/templates/${card}.md`, text(`## ${card}\n`)],
    [`skill/${card}-data.bin`, Buffer.alloc(BIG_FILE_BYTES, card)],
    ['skill/zz-last.md', text(`${card}: the last entry\n`), { badCrc: true }],
  ]);
}

test('skills: a card clicked again while another card installs, each install failing at its end, leaves the user files as they were', async (t) => {
  const packages = { '/a.zip': brokenPackage('a'), '/b.zip': brokenPackage('b') };
  const server = await servePackages(packages);
  const card = (file) => ({
    url: `${server.origin}${file}`,
    size: packages[file].length,
    sha256: createHash('sha256').update(packages[file]).digest('hex'),
  });
  await service.switches({ skillPackages: { 'api-docs': card('/a.zip'), 'code-review': card('/b.zip') } });
  try {
    // The user's own files, which both packages would overwrite; each folder's differ.
    const project = path.join(home.home, 'project-concurrent');
    const userFiles = {};
    for (const dir of SKILL_DIRS) {
      userFiles[`${dir}/skill/SKILL.md`] = `# 我的技能 (${dir})\nThe user's own SKILL.md.\n`;
      userFiles[`${dir}/skill/existing.md`] = `用户的笔记 (${dir})\n`;
    }
    for (const [file, text] of Object.entries(userFiles)) {
      fs.mkdirSync(path.dirname(path.join(project, file)), { recursive: true });
      fs.writeFileSync(path.join(project, file), text);
    }
    const before = tree(project);

    await session.navigate(`${APP_ORIGIN}/`);
    await session.waitForApp();
    await clickNavLink(session, '/skills');
    await until(
      async () => (await session.execute('return document.querySelectorAll("main [data-skill] button").length;')) === 3,
      'the catalogue',
    );
    await session.type('main input[aria-label="项目目录"]', project);
    // Every install request the page sends, and its answer.
    await session.execute(
      `const handler = window.webkit.messageHandlers.corvel;
       const post = handler.postMessage.bind(handler);
       window.__installs = [];
       handler.postMessage = (text) => {
         const reply = post(text);
         if (JSON.parse(text).cmd === 'install_skill_package') {
           const install = { done: false };
           window.__installs.push(install);
           reply.then(
             () => Object.assign(install, { done: true, ok: true }),
             (err) => Object.assign(install, { done: true, ok: false, error: err.message }),
           );
         }
         return reply;
       };`,
    );

    // A, then B, then A again, as fast as a user clicks.
    for (const id of ['api-docs', 'code-review', 'api-docs']) {
      await session.click(`main [data-skill="${id}"] button`);
    }
    const installs = await until(
      async () => {
        const all = await session.execute('return window.__installs;');
        return all.length > 0 && all.every((i) => i.done) && all;
      },
      'every install to answer',
      120000,
    );

    t.diagnostic(`answers: ${JSON.stringify(installs.map((i) => (i.ok ? 'installed' : i.error)))}`);
    assert.deepEqual(
      installs.filter((i) => i.ok),
      [],
      'an install of a broken package succeeded',
    );

    // The user's files, byte for byte (their text holds no U+FFFD, so bytes that are not UTF-8
    // cannot read as equal), and nothing else: no file or folder of the packages, no hidden file
    // beside the user's.
    const read = (file) => (fs.existsSync(path.join(project, file)) ? fs.readFileSync(path.join(project, file), 'utf8') : null);
    const after = { tree: tree(project), files: Object.fromEntries(Object.keys(userFiles).map((f) => [f, read(f)])) };
    assert.deepEqual(after, { tree: before, files: userFiles }, `after ${installs.length} installs`);

    // Each failed at its package's last entry, undisturbed by the others, and the page says so.
    const crcFailure = /^Failed to extract skill file: skill\/zz-last\.md: .*\bCRC\b/;
    for (const install of installs) assert.match(install.error, crcFailure);
    // The page draws its answer after the reply has come.
    await untilPasses(async () => {
      const shown = await session.execute(
        'return [...document.querySelectorAll("main [role=status]")].map((s) => s.innerText);',
      );
      assert.ok(shown.length > 0, 'the page shows the answer');
      for (const text of shown) assert.match(text, crcFailure);
    }, 'the page to show the answer');
  } finally {
    await service.switches({ skillPackages: {} });
    server.close();
  }
});
