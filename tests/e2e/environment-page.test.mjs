// The environment page in the real window at the smallest and the default size, with fake
// tools on PATH: the check, a mirror setting that fails and shows its error in the dialog, and
// a one-click install whose progress and results are still there after leaving the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import {
  WINDOW_SIZES,
  clickButton,
  clickNavLink,
  layoutFaults,
  screenshot,
  sendKeysToActive,
  setWindowSize,
  until,
  waitInWindow,
  writeTool,
  envWithTools,
} from './lib/page.mjs';

let session;
let home;
let tools;

// Node.js and npm are there, no agent: the one-click install wants Claude Code, and npm fails
// to install it (slowly, so that the user can leave the page while it runs).
const FAKE_TOOLS = {
  git: 'git version 2.47.1',
  node: 'v22.14.0',
  pnpm: '9.15.0',
  python: 'Python 3.12.8',
  pip: 'pip 24.3.1 from /fake/site-packages/pip (python 3.12)',
  uv: 'uv 0.5.11',
};

before(async () => {
  home = makeHome();
  tools = path.join(home.home, 'tools');
  for (const [name, version] of Object.entries(FAKE_TOOLS)) writeTool(path.join(tools, name), version);
  writeTool(path.join(tools, 'npm'), '10.9.2', 'sleep 1\necho "npm error network request failed" >&2\nexit 1');
  // A folder where npm's settings file should be: setting the npm mirror fails.
  fs.mkdirSync(path.join(home.home, '.npmrc'));
  session = await Session.start({ env: envWithTools(home, tools) });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

const mainText = () => session.execute('return document.querySelector("main")?.innerText ?? "";');

async function openEnvironment() {
  // As a user gets there: the dashboard's environment card.
  await clickNavLink(session, '/');
  await session.click('main a[href="/environment"]');
  await until(async () => (await mainText()).includes('1 个必需项待安装'), 'the environment report');
}

test('the environment page at the smallest and the default window', async () => {
  await session.navigate(`${APP_ORIGIN}/`);
  await session.waitForApp();
  for (const [width, height] of WINDOW_SIZES) {
    const size = `${width}x${height}`;
    await setWindowSize(session, width, height);
    await openEnvironment();

    // The check: every row with its state and version.
    const rows = await session.execute(
      'return [...document.querySelectorAll("tbody tr")].map((tr) => [...tr.cells].slice(0, 3).map((td) => td.innerText.trim()));',
    );
    assert.deepEqual(rows[0], ['Node.js', '已安装', '22.14.0'], size);
    assert.deepEqual(rows[7].slice(1), ['未安装', '-'], size);
    assert.match(rows[7][0], /^Claude Code/, size);
    assert.deepEqual(await layoutFaults(session), [], size);
    await screenshot(session, `environment-check-${size}`);

    // A mirror that cannot be written: the error stands in the dialog, in the window.
    await clickButton(session, 'tbody tr', '配置镜像', 'npm');
    await session.waitFor('[role="dialog"]');
    await session.click('[role="dialog"] label:nth-of-type(2) input[type="radio"]');
    await clickButton(session, '[role="dialog"]', '确认配置');
    const error = await waitInWindow(session, '[role="dialog"] [role="status"]', '失败');
    assert.ok(error.inWindow, size);
    assert.equal(
      await session.execute(
        'return [...document.querySelectorAll("[role=status]")].filter((e) => !e.closest("[role=dialog]")).length;',
      ),
      0,
      `${size}: no answer behind the dialog`,
    );
    await screenshot(session, `environment-mirror-error-${size}`);
    await sendKeysToActive(session, '\uE00C');
    await until(async () => !(await session.execute('return !!document.querySelector("[role=dialog]");')), 'Escape to close the dialog');

    // Watch every progress label the page shows from now on, whichever page is open.
    await session.execute(
      `window.__labels = [];
       new MutationObserver(() => {
         const bar = document.querySelector('[role="progressbar"]');
         const label = bar?.parentElement?.querySelector("span")?.textContent;
         if (label && window.__labels.at(-1) !== label) window.__labels.push(label);
       }).observe(document.body, { subtree: true, childList: true, characterData: true });`,
    );
    await clickButton(session, 'main header', '一键安装必需项');
    await waitInWindow(session, '[role="progressbar"]');
    // Leave while it runs and come back: the running batch's progress is still shown.
    await openEnvironment();
    await waitInWindow(session, 'main div', 'Claude Code: 安装中');
    await screenshot(session, `environment-batch-running-${size}`);
    // Its end: the bar's failed state, then the lines.
    await waitInWindow(session, 'main section', '批量操作结果', 20000);
    const labels = await session.execute('return window.__labels;');
    assert.ok(labels.includes('安装未完成'), `${size}: ${labels}`);
    assert.ok(!labels.includes('安装完成'), `${size}: ${labels}`);
    // Leave after the batch and come back: the lines are still there.
    await clickNavLink(session, '/skills');
    await until(async () => (await mainText()).includes('技能仓库'), 'the skills page');
    await openEnvironment();
    await waitInWindow(session, 'main section', '批量操作结果');
    const lines = await session.execute(
      'return [...document.querySelectorAll("main section li")].map((li) => [li.dataset.kind, getComputedStyle(li).color, li.innerText.split(":")[0]]);',
    );
    assert.deepEqual(
      lines.map(([kind, , head]) => [kind, head]),
      [
        ['skip', '[SKIP] Node.js v22'],
        ['fail', '[FAIL] Claude Code'],
      ],
      size,
    );
    assert.notEqual(lines[0][1], lines[1][1], `${size}: a skip and a failure look different`);
    await screenshot(session, `environment-batch-results-${size}`);
    await clickButton(session, 'main section', '关闭', '批量操作结果');
  }
});
