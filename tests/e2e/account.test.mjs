// The account pages in the real window, against the fake account service on loopback:
// registration, sign-in, balance and usage, API keys and their models, switching users,
// reloads, and the layout at the smallest and the default window size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { AccountService } from './lib/account-service.mjs';
import { layoutFaults, setWindowSize, settle, until, untilPasses } from './lib/page.mjs';

const OUT = path.resolve(import.meta.dirname, 'out');
const TABS = 'nav[aria-label="用户信息导航"]';

const BOB = {
  email: 'bob@example.com',
  password: 'bob-pass-1',
  balance: 12.5,
  aff_code: 'BOB-AFF-1',
  stats: { today_requests: 42, today_tokens: 123456, today_actual_cost: 1.23456, total_actual_cost: 99.5 },
};
const CAROL = {
  email: 'carol@example.com',
  password: 'carol-pass-1',
  balance: 77,
  aff_code: 'CAROL-AFF-7',
  stats: { today_requests: 7, today_tokens: 700, today_actual_cost: 0.7, total_actual_cost: 70 },
};
const DAVE = { email: 'dave@example.com', password: 'dave-pass-1', balance: 3, aff_code: 'DAVE-AFF-3' };

let service;
let session;
let home;

before(async () => {
  service = await AccountService.start();
  home = makeHome();
  // A fixed locale, so that grouped numbers read the same on every machine.
  session = await Session.start({
    env: { HOME: home.home, XDG_CONFIG_HOME: home.config, LANG: 'en_US.UTF-8', LC_ALL: '' },
  });
});

after(async () => {
  await session?.stop();
  await service?.stop();
  home?.cleanup();
});

const mainText = () => session.execute('return document.querySelector("main")?.innerText ?? "";');
const pathname = () => session.execute('return location.pathname;');

async function waitForPath(expected) {
  await until(async () => (await pathname()) === expected, `the path ${expected}`);
}

// Waits until the content area shows every one of the texts; returns the content text.
async function waitForTexts(...texts) {
  return until(async () => {
    const text = await mainText();
    return texts.every((t) => text.includes(t)) && text;
  }, JSON.stringify(texts));
}

// The text next to each label (a tile's value, a field's value), read from the page.
function valuesBeside(labels) {
  return session.execute(
    `return arguments[0].map((label) => {
       const el = [...document.querySelectorAll("main *")]
         .find((e) => e.children.length === 0 && e.textContent.trim() === label);
       return el?.nextElementSibling?.textContent ?? null;
     });`,
    [labels],
  );
}

function maskApiKey(key) {
  return key.length <= 8 ? key : `${key.slice(0, 4)}...${key.slice(-4)}`;
}

// Waits until the element that the XPath names holds a button with this label, and clicks it.
function clickButton(within, label) {
  return session.clickXPath(`${within}//button[normalize-space()="${label}"]`);
}

// Signs out through the tab bar when signed in; ends on the sign-in page.
async function signOut() {
  // The tab bar shows the sign-out button when signed in, the sign-in tab otherwise.
  const state = await until(
    () =>
      session.execute(
        `const tabs = document.querySelector('${TABS}');
         return tabs?.querySelector("button") ? "signed in" : tabs?.querySelector("a") ? "signed out" : null;`,
      ),
    'the account tab bar',
  );
  if (state === 'signed in') await clickButton(`//nav[@aria-label="用户信息导航"]`, '退出登录');
  else if ((await pathname()) !== '/vantrel') await session.click(`${TABS} a[href="/vantrel"]`);
  await waitForPath('/vantrel');
  await session.waitFor('#vantrel-login-email');
}

// Signs in through the sign-in page, without reloading the page; ends on the account page.
async function signIn({ email, password }) {
  await signOut();
  await session.type('#vantrel-login-email', email);
  await session.type('#vantrel-login-password', password);
  await session.click('form.auth-panel button[type="submit"]');
  await waitForPath('/vantrel/account');
  await waitForTexts(email);
}

async function openTab(href) {
  await session.click(`${TABS} a[href="${href}"]`);
  await waitForPath(href);
}

// The user's API keys as the service holds them.
async function serviceKeys({ email, password }) {
  const { access_token } = await service.api('POST', '/auth/login', { email, password });
  return (await service.api('GET', '/keys', undefined, access_token)).items;
}

test('registration with an e-mail code signs the new user in on the account page', async () => {
  await service.reset();
  await session.navigate(`${APP_ORIGIN}/vantrel/register`);
  await session.waitForApp();

  await session.type('#vantrel-register-email-name', 'alice');
  await session.click('#vantrel-register-email-domain option[value="@163.com"]');
  await session.click('#vantrel-register-send-code');
  await waitForTexts('验证码已发送，请查看邮箱');
  await untilPasses(async () => {
    assert.match(await session.text('#vantrel-register-send-code'), /^\d+s 后重发$/);
    assert.equal(await session.execute('return document.getElementById("vantrel-register-send-code").disabled;'), true);
  }, 'the countdown on the send button');
  assert.deepEqual(await service.codes(), { 'alice@163.com': '246810' });

  await session.type('#vantrel-register-verification-code', '246810');
  await session.type('#vantrel-register-password', 'secret-1');
  await session.type('#vantrel-register-confirm-password', 'secret-1');
  await session.click('form.auth-panel button[type="submit"]');

  await waitForPath('/vantrel/account');
  await waitForTexts('alice@163.com', '用量统计');
  await untilPasses(
    async () => assert.deepEqual(await valuesBeside(['余额', '今日请求', '总费用']), ['$0.00', '0', '$0.0000']),
    'the new account figures',
  );
  const registration = (await service.requests()).filter((r) => r.path === '/auth/register');
  assert.deepEqual(
    registration.map((r) => r.body),
    [{ email: 'alice@163.com', password: 'secret-1', username: 'alice', verify_code: '246810' }],
  );
});

test('sign-in shows the balance, the invitation code and the usage of today', async () => {
  await service.seed(BOB);
  await signIn(BOB);
  await waitForTexts('BOB-AFF-1', '用量统计');
  await untilPasses(
    async () =>
      assert.deepEqual(await valuesBeside(['邮箱', '余额', '今日请求', '今日 Token', '今日费用', '总费用']), [
        'bob@example.com',
        '$12.50',
        '42',
        '123,456',
        '$1.2346',
        '$99.5000',
      ]),
    "the account's figures",
  );
});

test('an API key is created with a group, lists its models, and is deleted', async () => {
  await openTab('/vantrel/keys');
  await waitForTexts('Key 列表（0）', '暂无 API Key');
  await session.type('#vantrel-key-name', ' bob-work ');
  await session.click('#vantrel-key-group option[value="2"]');
  await session.click('form button[type="submit"]');
  await session.waitFor('li[data-key-id]');

  const [key] = await serviceKeys(BOB);
  assert.equal(key.name, 'bob-work');
  const row = await session.execute('return document.querySelector("li[data-key-id]").innerText;');
  for (const part of ['bob-work', 'Claude 专线', maskApiKey(key.key)]) assert.ok(row.includes(part), row);
  await waitForTexts('Key 列表（1）');

  await openTab('/vantrel/models');
  await waitForTexts('1 个 Key / 3 个模型', `${key.key.slice(0, 8)}...`);
  const chips = await session.execute(
    'return [...document.querySelectorAll("main section[data-key-id] li")].map((li) => li.textContent);',
  );
  assert.deepEqual(chips, ['Claude Opus 4.7', 'claude-sonnet-4-6', 'Claude Haiku']);
  const modelRequests = (await service.requests()).filter((r) => r.path === '/v1/models');
  assert.ok(modelRequests.length > 0);
  assert.ok(modelRequests.every((r) => r.authorization === `Bearer ${key.key}`));

  await openTab('/vantrel/keys');
  await clickButton('//li[@data-key-id]', '删除');
  await waitForTexts('Key 列表（0）', '暂无 API Key');
  assert.deepEqual(await serviceKeys(BOB), []);
  await openTab('/vantrel/models');
  await waitForTexts('暂无可用 API Key，请先创建 Key', '0 个 Key / 0 个模型');
});

test('signing out and in as another user shows none of the first user data', async () => {
  await service.seed(CAROL);
  await service.seed(DAVE);
  const { access_token } = await service.api('POST', '/auth/login', CAROL);
  await service.api('POST', '/keys', { name: 'carol-key', group_id: 1 }, access_token);

  await signIn(CAROL);
  await waitForTexts('CAROL-AFF-7', '$77.00', '用量统计');
  await openTab('/vantrel/keys');
  await waitForTexts('carol-key');
  await openTab('/vantrel/models');
  await waitForTexts('1 个 Key / 2 个模型', 'GPT-5.5');

  await signOut();
  // From here on, record whether any trace of the first user is ever rendered.
  await session.execute(
    `window.__leak = [];
     const traces = ["carol", "CAROL-AFF-7", "$77.00", "GPT-5.5", "$70.0000"];
     new MutationObserver(() => {
       const text = document.body.innerText;
       for (const t of traces) if (text.includes(t) && !window.__leak.includes(t)) window.__leak.push(t);
     }).observe(document.body, { subtree: true, childList: true, characterData: true });`,
  );
  await signIn(DAVE);
  await waitForTexts('DAVE-AFF-3', '$3.00', '用量统计');
  await untilPasses(
    async () => assert.deepEqual(await valuesBeside(['今日请求', '总费用']), ['0', '$0.0000']),
    "the second user's figures",
  );
  await openTab('/vantrel/keys');
  await waitForTexts('Key 列表（0）', '暂无 API Key');
  await openTab('/vantrel/models');
  await waitForTexts('暂无可用 API Key，请先创建 Key');
  assert.deepEqual(await session.execute('return window.__leak;'), []);
});

test('a reload on the registration page stays there; with a stored sign-in it goes on to the account', async () => {
  await signOut();
  await session.navigate(`${APP_ORIGIN}/vantrel/register`);
  await session.waitForApp();
  await session.command('POST', '/refresh', {});
  await session.waitForApp();
  await session.waitFor('#vantrel-register-email-name');
  assert.equal(await pathname(), '/vantrel/register');
  assert.equal(await session.text(`${TABS} a[aria-current="page"]`), '注册');

  await signIn(DAVE);
  await session.navigate(`${APP_ORIGIN}/vantrel/register`);
  await session.waitForApp();
  await waitForPath('/vantrel/account');
  await waitForTexts('dave@example.com');
});

test('the account pages fit the smallest and the default window', async () => {
  const { access_token } = await service.api('POST', '/auth/login', CAROL);
  await service.api('POST', '/keys', { name: '团队共享 Claude Key', group_id: 2 }, access_token);

  for (const [width, height] of [
    [800, 600],
    [1366, 768],
  ]) {
    await setWindowSize(session, width, height);
    const shots = [
      ['account', async () => signIn(CAROL).then(() => waitForTexts('CAROL-AFF-7', '用量统计'))],
      ['keys', async () => openTab('/vantrel/keys').then(() => waitForTexts('团队共享 Claude Key', 'Claude 专线'))],
      ['models', async () => openTab('/vantrel/models').then(() => waitForTexts('2 个 Key / 5 个模型'))],
      ['sign-in', async () => signOut()],
      [
        'registration',
        async () => openTab('/vantrel/register').then(() => session.waitFor('#vantrel-register-email-name')),
      ],
    ];
    for (const [name, open] of shots) {
      await open();
      assert.deepEqual(await layoutFaults(session), [], `${name} at ${width}x${height}`);
      await settle(session);
      await session.screenshot(path.join(OUT, `account-${name}-${width}x${height}.png`));
    }
  }
});
