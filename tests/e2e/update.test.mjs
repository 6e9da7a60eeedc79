// Self-update in the real window. The test build (0.3.1) runs from a scratch folder and takes the
// 0.3.2 release that scripts/package.sh made, signed with the test build's key, from a loopback
// feed: the banner shows the download's progress, the install verifies and replaces the program,
// and the restarted program asks the feed as 0.3.2. A tampered archive and a signature of another
// key are refused with the banner's failure text, and the program file stays as it was.
// The release comes from the folder in CORVEL_UPDATE_PACKAGE (scripts/test.sh makes it); without
// it, tests/package/make_test_package.sh makes one here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Session, APP_BINARY, makeHome } from './lib/webdriver.mjs';

const ROOT = path.resolve(import.meta.dirname, '../..');
const OUT = path.join(import.meta.dirname, 'out');
const FEED_ORIGIN = new URL(
  JSON.parse(fs.readFileSync(path.join(ROOT, 'config/settings.test.json'), 'utf8')).updateOrigin,
);
const OLD_VERSION = '0.3.1';
const NEW_VERSION = '0.3.2';
const PLATFORM = `linux-${os.machine()}`;
const ARCHIVE = `corvel-agent-${NEW_VERSION}-${PLATFORM}.tar.gz`;
const BANNER = '[aria-label="客户端更新"]';
const FAILURE = { title: `自动更新失败，V${NEW_VERSION} 仍可下载`, detail: '安装更新失败' };

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The banner's size text ("0 B", "1023 B", "1.5 KB"), for the progress the test expects.
function formatBytes(count) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let unit = 0;
  while (unit < units.length - 1 && count >= 1024 ** (unit + 1)) unit++;
  return `${(count / 1024 ** unit).toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}

// The update feed on the test settings' origin: records the versions that ask, answers with the
// reply it is given and serves the archive, holding it after its first half while `held` is set.
class Feed {
  asked = [];
  reply = null;
  archive = null;
  held = null;

  constructor() {
    this.server = http.createServer((req, res) => this.#serve(req, res));
  }

  async start() {
    this.server.listen(Number(FEED_ORIGIN.port), FEED_ORIGIN.hostname);
    await once(this.server, 'listening');
  }

  stop() {
    this.server.closeAllConnections();
    this.server.close();
  }

  // Holds the next download after its first half until the returned function is called.
  hold() {
    let release;
    this.held = new Promise((resolve) => (release = resolve));
    return () => {
      this.held = null;
      release();
    };
  }

  async #serve(req, res) {
    const asked = /^\/updates\/linux\/[^/]+\/([^/]+)$/.exec(req.url);
    if (asked) {
      this.asked.push(decodeURIComponent(asked[1]));
      if (!this.reply) return res.writeHead(204).end();
      return res.writeHead(200, { 'content-type': 'application/json' }).end(this.reply);
    }
    if (req.url === `/downloads/${ARCHIVE}` && this.archive) {
      const bytes = this.archive;
      const half = Math.floor(bytes.length / 2);
      res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': bytes.length });
      res.write(bytes.subarray(0, half));
      if (this.held) await this.held;
      return res.end(bytes.subarray(half));
    }
    res.writeHead(404).end();
  }
}

let release;
let feed;
let scratch;

// Runs `body` with a copy of the test build in a folder of its own, started in a window with a
// fresh home; afterwards ends the session and whatever still runs from that copy.
async function withScratchProgram(body) {
  const folder = fs.mkdtempSync(path.join(scratch, 'program-'));
  const program = path.join(folder, 'corvel-agent');
  fs.copyFileSync(APP_BINARY, program);
  fs.chmodSync(program, 0o755);
  const home = makeHome();
  let session;
  try {
    session = await Session.start({
      binary: program,
      env: { HOME: home.home, XDG_CONFIG_HOME: home.config },
    });
    await body({ session, folder, program });
  } finally {
    await session?.stop().catch(() => {});
    for (const pid of runningFrom(program)) process.kill(pid, 'SIGKILL');
    home.cleanup();
  }
}

function runningFrom(file) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`).startsWith(file)) pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

async function waitFor(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function bannerState(session) {
  return session.execute(
    `const banner = document.querySelector(arguments[0]);
     if (!banner) return null;
     const [title, detail] = [...banner.querySelectorAll('p')].map((p) => p.innerText);
     return { stage: banner.dataset.stage, title, detail: detail ?? null };`,
    [BANNER],
  );
}

function waitForBanner(session, wanted, what) {
  return waitFor(async () => {
    const state = await bannerState(session);
    return state && wanted(state) ? state : null;
  }, what);
}

// Waits until a button with this text is there, and clicks it.
function clickButton(session, text) {
  return session.clickXPath(`//button[normalize-space()="${text}"]`);
}

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-e2e-update-'));
  release = process.env.CORVEL_UPDATE_PACKAGE;
  if (!release) {
    release = path.join(scratch, 'release');
    execFileSync(
      path.join(ROOT, 'tests/package/make_test_package.sh'),
      [path.resolve(path.dirname(APP_BINARY), '..'), release],
      { stdio: 'inherit' },
    );
  }
  feed = new Feed();
  await feed.start();
});

after(() => {
  feed?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('the banner downloads the release, the install replaces the program and it restarts as the new version', async () => {
  const archive = fs.readFileSync(path.join(release, ARCHIVE));
  const newProgram = execFileSync('tar', ['-xzOf', path.join(release, ARCHIVE), 'corvel-agent'], {
    maxBuffer: 1 << 30,
  });
  feed.reply = fs.readFileSync(path.join(release, `corvel-agent-${NEW_VERSION}-${PLATFORM}.json`));
  feed.archive = archive;
  const releaseDownload = feed.hold();
  feed.asked = [];

  await withScratchProgram(async ({ session, folder, program }) => {
    assert.deepEqual(await session.invoke('plugin:app|version'), { ok: true, value: OLD_VERSION });
    const oldProgram = fs.readFileSync(program);

    // The download is held after its first half: the banner shows how far it got.
    const half = Math.floor(archive.length / 2);
    const downloading = await waitForBanner(
      session,
      (s) => s.stage === 'downloading' && s.detail === `${formatBytes(half)} / ${formatBytes(archive.length)}`,
      'the download to reach its first half',
    );
    assert.equal(downloading.title, `正在后台下载 V${NEW_VERSION}`);
    await session.screenshot(path.join(OUT, 'update-downloading.png'));
    releaseDownload();

    const ready = await waitForBanner(session, (s) => s.stage === 'ready', 'the ready banner');
    assert.equal(ready.title, `新版本 V${NEW_VERSION} 已准备好`);
    await session.screenshot(path.join(OUT, 'update-ready.png'));
    assert.deepEqual(feed.asked, [OLD_VERSION]);

    const [pid] = runningFrom(program);
    await clickButton(session, '立即重启更新');
    // The restarted program asks the feed with the version it now reports.
    await waitFor(() => feed.asked.includes(NEW_VERSION), 'the restarted program to ask the feed');
    assert.deepEqual(feed.asked, [OLD_VERSION, NEW_VERSION]);
    const installed = fs.readFileSync(program);
    assert.equal(sha256(installed), sha256(newProgram));
    assert.notEqual(sha256(installed), sha256(oldProgram));
    assert.equal(fs.statSync(program).mode & 0o777, 0o755);
    assert.deepEqual(fs.readdirSync(folder), ['corvel-agent']);
    // The same process runs on, now from the new file.
    assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), program);
  });
});

// Each case: the archive served and the signature the feed names for it.
const refusals = [
  {
    name: 'a tampered archive',
    reason: 'The update signature does not match the downloaded file',
    make(dir, archive, signature) {
      // A well-formed archive whose program is another one, under the release's signature.
      const folder = path.join(dir, 'tampered');
      fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, 'corvel-agent'), '#!/bin/sh\necho tampered\n', { mode: 0o755 });
      execFileSync('tar', ['-C', folder, '-czf', `${folder}.tar.gz`, 'corvel-agent']);
      return { archive: fs.readFileSync(`${folder}.tar.gz`), signature };
    },
  },
  {
    name: 'a signature of another key',
    reason: 'The update was signed with a different key',
    make(dir, archive) {
      const [pub, key] = [path.join(dir, 'other.pub'), path.join(dir, 'other.key')];
      execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
      fs.writeFileSync(path.join(dir, ARCHIVE), archive);
      execFileSync('minisign', ['-S', '-s', key, '-m', path.join(dir, ARCHIVE)], { stdio: 'ignore' });
      const signature = fs.readFileSync(path.join(dir, `${ARCHIVE}.minisig`)).toString('base64');
      return { archive, signature };
    },
  },
];

for (const row of refusals) {
  test(`${row.name} is refused with the banner's failure text and the program stays as it was`, async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'refusal-'));
    const reply = JSON.parse(fs.readFileSync(path.join(release, `corvel-agent-${NEW_VERSION}-${PLATFORM}.json`)));
    const served = row.make(dir, fs.readFileSync(path.join(release, ARCHIVE)), reply.platforms[PLATFORM].signature);
    reply.platforms[PLATFORM].signature = served.signature;
    feed.reply = JSON.stringify(reply);
    feed.archive = served.archive;

    await withScratchProgram(async ({ session, folder, program }) => {
      const before = sha256(fs.readFileSync(program));
      await waitForBanner(session, (s) => s.stage === 'ready', 'the ready banner');
      await clickButton(session, '立即重启更新');
      const failed = await waitForBanner(session, (s) => s.stage === 'error', 'the failure banner');
      assert.deepEqual({ title: failed.title, detail: failed.detail }, FAILURE);
      await session.screenshot(path.join(OUT, `update-refused-${refusals.indexOf(row)}.png`));
      assert.equal(sha256(fs.readFileSync(program)), before);
      assert.deepEqual(fs.readdirSync(folder), ['corvel-agent']);

      // The host's reason for the refusal, through the same commands the banner used.
      const offered = await session.invoke('plugin:updater|check');
      assert.equal(offered.ok, true);
      const bytes = await session.invoke('plugin:updater|download', { rid: offered.value.rid });
      assert.equal(bytes.ok, true);
      assert.deepEqual(
        await session.invoke('plugin:updater|install', { updateRid: offered.value.rid, bytesRid: bytes.value }),
        { ok: false, error: row.reason },
      );
      assert.equal(sha256(fs.readFileSync(program)), before);
    });
  });
}
