// The history page in the real window with a fixture history under the test home: the
// sessions listed by project, one deleted, one resumed into the workbench, at the smallest and
// the default window size.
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
  setWindowSize,
  until,
  waitInWindow,
  writeTool,
  envWithTools,
} from './lib/page.mjs';

let session;
let home;

before(async () => {
  home = makeHome();
  const tools = path.join(home.home, 'tools');
  writeTool(
    path.join(tools, 'claude'),
    '1.0.33 (Claude Code)',
    `echo "stand-in agent: $*"\nprintf 'agent> '\nwhile IFS= read -r line; do printf 'agent> '; done`,
  );
  session = await Session.start({ env: envWithTools(home, tools) });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

// Claude Code's sessions of two projects: [project folder name, session id, title, minutes ago].
const SESSIONS = [
  ['shop-web', 'a1b2c3d4-0000-4000-8000-000000000001', '修复登录页面的错误提示', 5],
  ['shop-web', 'a1b2c3d4-0000-4000-8000-000000000002', '给购物车加上单元测试', 50],
  ['data-tools', 'a1b2c3d4-0000-4000-8000-000000000003', '整理导出脚本的参数', 500],
];

// Writes the session files as Claude Code keeps them; returns their paths by session id.
function writeHistory() {
  const files = {};
  for (const [name, id, title, minutesAgo] of SESSIONS) {
    const cwd = path.join(home.home, 'work', name);
    fs.mkdirSync(cwd, { recursive: true });
    const folder = path.join(home.home, '.claude', 'projects', cwd.replaceAll('/', '-'));
    fs.mkdirSync(folder, { recursive: true });
    const file = path.join(folder, `${id}.jsonl`);
    const lines = [
      { type: 'user', sessionId: id, cwd, message: { role: 'user', content: title } },
      { type: 'custom-title', sessionId: id, cwd, customTitle: title },
    ];
    fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    const time = new Date(Date.now() - minutesAgo * 60_000);
    fs.utimesSync(file, time, time);
    files[id] = file;
  }
  return files;
}

const mainText = () => session.execute('return document.querySelector("main").innerText;');

test('history: list, delete one session, resume another into the workbench', async () => {
  await session.navigate(`${APP_ORIGIN}/`);
  await session.waitForApp();
  for (const [width, height] of WINDOW_SIZES) {
    const size = `${width}x${height}`;
    const files = writeHistory();
    await setWindowSize(session, width, height);
    await clickNavLink(session, '/session-history');
    await until(async () => (await mainText()).includes('Claude 3 个'), `the sessions at ${size}`);
    // Both projects, the newer first; open both.
    const groups = await session.execute(
      'return [...document.querySelectorAll("main section[data-group] button[aria-expanded] span.truncate")].map((s) => s.innerText);',
    );
    assert.deepEqual(groups, ['shop-web', 'data-tools'].map((n) => path.join(home.home, 'work', n)), size);
    for (const name of ['shop-web', 'data-tools']) {
      const toggle = await session.execute(
        'return [...document.querySelectorAll("main section[data-group]")].find((s) => s.dataset.group.endsWith(arguments[0])).querySelector("button[aria-expanded]");',
        [name],
      );
      if ((await session.execute('return arguments[0].getAttribute("aria-expanded");', [toggle])) === 'false') {
        await session.command('POST', `/element/${Object.values(toggle)[0]}/click`, {});
      }
    }
    await waitInWindow(session, 'main li[data-session]', '修复登录页面的错误提示');
    assert.deepEqual(await layoutFaults(session), [], size);
    await screenshot(session, `history-${size}`);

    // Delete the older session of the first project, after the confirmation.
    await clickButton(session, 'main li[data-session]', '删除会话', '给购物车加上单元测试');
    const question = await until(() => session.command('GET', '/alert/text'), `the confirmation at ${size}`);
    assert.match(question, /删除会话“给购物车加上单元测试”/);
    await session.command('POST', '/alert/accept', {});
    await until(async () => !(await mainText()).includes('给购物车加上单元测试'), `the deletion at ${size}`);
    assert.equal(fs.existsSync(files[SESSIONS[1][1]]), false, size);
    assert.equal(fs.existsSync(files[SESSIONS[0][1]]), true, size);

    // Resume the newest one: the workbench opens it in its folder.
    await clickButton(session, 'main li[data-session]', '恢复会话', '修复登录页面的错误提示');
    await until(async () => (await session.execute('return location.pathname;')) === '/terminal', 'the workbench');
    await until(
      async () => (await session.execute('return document.querySelector("[role=tab]")?.innerText ?? "";')) === 'Claude 修复登录页面的错误提示',
      `the resumed tab at ${size}`,
      15000,
    );
    const started = await waitInWindow(session, '.xterm-rows > div', 'stand-in agent: --resume', 15000);
    assert.ok(started.inWindow, size);
    assert.equal(
      await session.execute('return document.querySelector("#workbench-project").value;'),
      path.join(home.home, 'work', 'shop-web'),
      size,
    );
    await screenshot(session, `history-resumed-${size}`);
    await session.click('button[aria-label^="Close Claude"]');
    await until(async () => !(await session.execute('return !!document.querySelector("[role=tab]");')), 'the tab to close');
  }
});
