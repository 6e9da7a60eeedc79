// The skills page in the real window against the catalogue of the fake service: the cards,
// the no-folder answer in view of the card that was clicked, and an install into a folder, at
// the smallest and the default window size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { AccountService } from './lib/account-service.mjs';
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

// A package zipped by Info-ZIP on a machine whose names are in GBK (as zips made on Chinese
// Windows store them: no UTF-8 flag): its three files arrive under their Chinese names.
test('skills: a package whose names are stored in GBK installs its files under their names', async () => {
  const zip = fs.readFileSync(path.join(import.meta.dirname, '..', 'platform', 'data', 'gbk-names-infozip.zip'));
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': zip.length });
    res.end(zip);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  try {
    await session.navigate(`${APP_ORIGIN}/`);
    await session.waitForApp();
    const project = path.join(home.home, 'project-gbk');
    fs.mkdirSync(project);
    const reply = await session.invoke('install_skill_package', {
      projectPath: project,
      packageUrl: `http://127.0.0.1:${server.address().port}/skill.zip`,
      sha256: null,
      installDirs: ['.claude/skills/中文'],
    });
    assert.ok(reply.ok, reply.error);
    assert.deepEqual(reply.value.installed_files, ['工具.md', '技能.md', '配置.md']);
    const dir = path.join(project, '.claude', 'skills', '中文');
    assert.deepEqual(fs.readdirSync(dir).sort(), ['工具.md', '技能.md', '配置.md']);
    for (const word of ['技能', '配置', '工具']) {
      assert.equal(fs.readFileSync(path.join(dir, `${word}.md`), 'utf8'), `# ${word}\n`);
    }
  } finally {
    server.close();
  }
});
