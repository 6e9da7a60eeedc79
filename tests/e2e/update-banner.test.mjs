// The update banner over the pages, at the smallest and the default window: while it shows,
// the content scrolls clear of it; it can be closed while it downloads (the download goes on).
// The loopback feed offers a release whose download never ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Session, makeHome } from './lib/webdriver.mjs';
import { WINDOW_SIZES, clickButton, clickNavLink, screenshot, setWindowSize, until } from './lib/page.mjs';

const FEED_ORIGIN = new URL(
  JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../../config/settings.test.json'), 'utf8'))
    .updateOrigin,
);
const BANNER = '[role="region"][aria-label="客户端更新"]';
const SIZE = 64 * 1024;

let feed;
let held = [];
let session;
let home;

before(async () => {
  // The feed offers 9.9.9; its download sends a quarter of the archive and then waits.
  feed = http.createServer((req, res) => {
    if (req.url.startsWith('/updates/')) {
      const reply = {
        version: '9.9.9',
        platforms: {
          [`linux-${os.machine()}`]: { url: `${FEED_ORIGIN.origin}/downloads/release.tar.gz`, signature: 'unused' },
        },
      };
      return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(reply));
    }
    if (req.url === '/downloads/release.tar.gz') {
      res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': SIZE });
      res.write(Buffer.alloc(SIZE / 4));
      held.push(res);
      return;
    }
    res.writeHead(404).end();
  });
  feed.listen(Number(FEED_ORIGIN.port), FEED_ORIGIN.hostname);
  await once(feed, 'listening');
  home = makeHome();
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  for (const res of held) res.destroy();
  feed?.closeAllConnections();
  feed?.close();
  home?.cleanup();
});

// The banner's top, and the bottom of the content area's last element once it is scrolled to
// its end.
function bottoms() {
  return session.executeAsync(
    `const [selector, done] = arguments;
     const main = document.querySelector("main");
     main.scrollTop = main.scrollHeight;
     requestAnimationFrame(() => requestAnimationFrame(() => {
       const banner = document.querySelector(selector);
       const last = [...main.querySelectorAll("*")].filter((e) => e.getClientRects().length > 0).at(-1);
       done({ bannerTop: banner ? banner.getBoundingClientRect().top : null,
              contentBottom: last.getBoundingClientRect().bottom, innerHeight });
     }));`,
    [BANNER],
  );
}

test('the content keeps room for the downloading banner, which can be closed', async () => {
  // The page's first render asked the feed once and started the download.
  await until(
    async () => (await session.execute(`return document.querySelector('${BANNER}')?.dataset.stage;`)) === 'downloading',
    'the downloading banner',
    15000,
  );
  for (const [width, height] of WINDOW_SIZES) {
    const size = `${width}x${height}`;
    await setWindowSize(session, width, height);
    for (const [href, text] of [
      ['/session-history', '历史记录'],
      ['/skills', '技能仓库'],
      ['/', '系统状态'],
    ]) {
      await clickNavLink(session, href);
      await until(async () => (await session.execute('return document.querySelector("main").innerText;')).includes(text), href);
      const place = await bottoms();
      assert.ok(place.bannerTop !== null && place.contentBottom <= place.bannerTop, `${href} at ${size}: ${JSON.stringify(place)}`);
    }
    await screenshot(session, `update-banner-dashboard-end-${size}`);
  }

  // Closing it hides it; the download is not cancelled (the feed still holds it open).
  await clickButton(session, BANNER, '关闭');
  await until(async () => !(await session.execute(`return !!document.querySelector('${BANNER}');`)), 'the banner to close');
  assert.equal(held.length, 1);
  assert.equal(held[0].destroyed || held[0].socket?.destroyed, false);
  assert.equal(await session.execute('return document.documentElement.style.getPropertyValue("--aion-banner-space");'), '');
  await screenshot(session, 'update-banner-closed-1366x768');
});
