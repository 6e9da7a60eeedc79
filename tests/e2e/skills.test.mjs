// The skills page in the real window against the catalogue of the fake service: the cards,
// the no-folder answer in view of the card that was clicked, and an install into a folder, at
// the smallest and the default window size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
