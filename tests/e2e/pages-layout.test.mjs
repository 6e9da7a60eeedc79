// Every page of the shell at the smallest and the default window: nothing sticks out sideways,
// and what does not fit the height scrolls inside the content area.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { WINDOW_SIZES, layoutFaults, screenshot, setWindowSize, until } from './lib/page.mjs';

let session;
let home;

before(async () => {
  home = makeHome();
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

// Route, file name, and a text the page shows once it is drawn.
const PAGES = [
  ['/', 'dashboard', '系统状态'],
  ['/environment', 'environment', '环境安装'],
  ['/skills', 'skills', '技能仓库'],
  ['/session-history', 'history', '历史记录'],
  ['/terminal', 'workbench', '选择项目目录，点击上方按钮启动 Agent CLI'],
  ['/agent-config', 'agent-config', 'Agent'],
  ['/launchpad', 'launchpad', '桌面服务'],
];

test('every page fits the smallest and the default window', async () => {
  await session.navigate(`${APP_ORIGIN}/`);
  await session.waitForApp();
  for (const [width, height] of WINDOW_SIZES) {
    await setWindowSize(session, width, height);
    for (const [route, name, text] of PAGES) {
      const where = `${route} at ${width}x${height}`;
      // Within the page, as its links do (a reload would start the page over).
      await session.execute(
        'history.pushState(null, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"));',
        [route],
      );
      await until(
        async () => (await session.execute('return document.querySelector("main")?.innerText ?? "";')).includes(text),
        where,
        15000,
      );
      assert.deepEqual(await layoutFaults(session), [], where);
      // The window itself never scrolls: the content area does, with its own scroll bar.
      assert.equal(
        await session.execute('return document.documentElement.scrollHeight <= innerHeight;'),
        true,
        where,
      );
      await screenshot(session, `page-${name}-${width}x${height}`);
    }
  }
});
