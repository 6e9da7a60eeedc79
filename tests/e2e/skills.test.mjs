// The skills page in the real window against the catalogue of the fake service: the cards,
// the no-folder answer in view of the card that was clicked, and an install into a folder, at
// the smallest and the default window size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { AccountService } from './lib/account-service.mjs';
import { zipOf, servePackages, writingNewFile } from './lib/packages.mjs';
import {
  WINDOW_SIZES,
  clickButton,
  clickNavLink,
  layoutFaults,
  screenshot,
  setWindowSize,
  until,
  waitInWindow,
} from './lib/page.mjs';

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

const cardNames = () =>
  session.execute('return [...document.querySelectorAll("main [data-skill] h2")].map((h) => h.innerText);');

test('skills: the catalogue, the no-folder answer in view, an install into a folder', async () => {
  await session.navigate(`${APP_ORIGIN}/`);
  await session.waitForApp();
  for (const [width, height] of WINDOW_SIZES) {
    const size = `${width}x${height}`;
    await setWindowSize(session, width, height);
    // A new visit of the page: no folder chosen yet.
    await clickNavLink(session, '/');
    await clickNavLink(session, '/skills');
    await until(async () => (await cardNames()).length === 3, `the catalogue at ${size}`);
    assert.deepEqual(await cardNames(), ['API 文档', '代码审阅', '发布说明'], size);
    assert.deepEqual(await layoutFaults(session), [], size);
    await screenshot(session, `skills-${size}`);

    // The last card, with no folder chosen: its answer stands in view, in that card.
    await clickButton(session, 'main [data-skill]', '下载并安装', '发布说明');
    const answer = await waitInWindow(session, 'main [data-skill="release-notes"] [role="status"]', '请先选择项目目录');
    assert.ok(answer.inWindow, size);
    await screenshot(session, `skills-no-folder-${size}`);

    // Into a folder: the default skill folders of the project receive the package.
    const project = path.join(home.home, `project-${size}`);
    fs.mkdirSync(project);
    await session.type('main input[aria-label="项目目录"]', project);
    await clickButton(session, 'main [data-skill]', '下载并安装', 'API 文档');
    await waitInWindow(session, 'main [data-skill="api-docs"] [role="status"]', '已安装到', 15000);
    for (const dir of ['.claude', '.codex', '.agents']) {
      const file = path.join(project, dir, 'skills', 'api-docs', 'templates', 'endpoint.md');
      assert.equal(fs.readFileSync(file, 'utf8'), '## {{name}}\n', `${size} ${dir}`);
    }
    await screenshot(session, `skills-installed-${size}`);
  }
});

// Packages zipped by Info-ZIP from files whose names are in a Windows code page, as zips made on
// Windows in Chinese store them (no UTF-8 flag): GBK, and Big5 as Taiwan and Hong Kong write it
// (許功蓋 holds the byte of "\" inside its characters). Their files arrive under their names,
// not as folders.
// Each package's files in archive order, with their contents.
const CODE_PAGE_PACKAGES = [
  {
    code: 'GBK',
    fixture: 'gbk-names-infozip.zip',
    folder: '中文',
    files: [['工具.md', '# 工具\n'], ['技能.md', '# 技能\n'], ['配置.md', '# 配置\n']],
  },
  {
    code: 'Big5',
    fixture: 'big5-names-infozip.zip',
    folder: '繁體',
    files: [['許功蓋.txt', '# 許功蓋\n'], ['說明.md', '# 說明\n']],
  },
];
for (const { code, fixture, folder, files } of CODE_PAGE_PACKAGES) {
  test(`skills: a package whose names are stored in ${code} installs its files under their names`, async () => {
    const zip = fs.readFileSync(path.join(import.meta.dirname, '..', 'platform', 'archive', 'data', fixture));
    const server = await servePackages({ '/skill.zip': zip });
    try {
      await session.navigate(`${APP_ORIGIN}/`);
      await session.waitForApp();
      const project = path.join(home.home, `project-${code}`);
      fs.mkdirSync(project);
      const reply = await session.invoke('install_skill_package', {
        projectPath: project,
        packageUrl: `${server.origin}/skill.zip`,
        sha256: null,
        installDirs: [`.claude/skills/${folder}`],
      });
      assert.ok(reply.ok, reply.error);
      const names = files.map(([name]) => name);
      assert.deepEqual(reply.value.installed_files, names);
      const dir = path.join(project, '.claude', 'skills', folder);
      assert.deepEqual(fs.readdirSync(dir).sort(), [...names].sort());
      for (const [name, text] of files) assert.equal(fs.readFileSync(path.join(dir, name), 'utf8'), text);
    } finally {
      server.close();
    }
  });
}

// Two installs into one folder at once (the page lets up to four run): the second, into s1,
// starts while the first writes a big file into s1; it waits until the first has failed on s2 and
// taken itself back, then puts its SKILL.md into s1.
test('skills: an install into a folder waits for the one writing there', async () => {
  const work = fs.mkdtempSync(path.join(home.home, 'packages-'));
  // The first writes its SKILL.md, then a file big enough to be still writing when the second
  // starts.
  const first = zipOf(work, 'first', [
    ['skill/SKILL.md', '# from the first\n'],
    ['skill/big.bin', 900 * 1024 * 1024],
  ]);
  const second = zipOf(work, 'second', [['skill/SKILL.md', '# from the second\n']]);
  const server = await servePackages({ '/first.zip': first, '/second.zip': second });
  try {
    await session.navigate(`${APP_ORIGIN}/`);
    await session.waitForApp();
    const project = path.join(home.home, 'project-together');
    fs.mkdirSync(path.join(project, 's2', 'skill', 'SKILL.md'), { recursive: true }); // a folder
    await session.execute(
      `const [payload] = arguments;
       window.__firstInstall = undefined;
       window.webkit.messageHandlers.corvel
         .postMessage(JSON.stringify({ cmd: 'install_skill_package', payload }))
         .then((text) => { window.__firstInstall = { ok: true, value: JSON.parse(text) }; },
               (err) => { window.__firstInstall = { ok: false, error: err.message }; });`,
      [{ projectPath: project, packageUrl: `${server.origin}/first.zip`, sha256: null, installDirs: ['s1', 's2'] }],
    );
    const skill = path.join(project, 's1', 'skill');
    const pid = session.applicationPid();
    const writingBig = () => fs.existsSync(skill) && writingNewFile(pid, skill, 'big.bin');
    await until(async () => writingBig(), 'the first install writing its big file', 60000, 5);

    const reply = await session.invoke('install_skill_package', {
      projectPath: project,
      packageUrl: `${server.origin}/second.zip`,
      sha256: null,
      installDirs: ['s1'],
    });
    assert.ok(reply.ok, reply.error);
    assert.equal(writingBig(), false, 'the second install answered while the first was still writing');
    const firstReply = await session.executeAsync(
      `const done = arguments[0];
       const wait = () => (window.__firstInstall ? done(window.__firstInstall) : setTimeout(wait, 20));
       wait();`,
    );
    assert.equal(firstReply.ok, false);
    assert.match(firstReply.error, /^Failed to write skill file: skill\/SKILL\.md: /);
    assert.equal(fs.readFileSync(path.join(skill, 'SKILL.md'), 'utf8'), '# from the second\n');
    assert.deepEqual(fs.readdirSync(skill), ['SKILL.md']); // the first's big file went back
  } finally {
    server.close();
  }
});
