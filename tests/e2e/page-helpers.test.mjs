// The page helpers in the real window, on buttons that a script draws a moment after the step
// that clicks them: the step waits until the button is there, shown and enabled, and its click
// reaches it once; a button that never comes, or never becomes usable, fails the step within its
// limit, naming what it waited for and what was missing.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { clickButton, until } from './lib/page.mjs';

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

// The workbench's content area holds no header of its own: the one the script draws is the
// first "main header".
beforeEach(async () => {
  await session.navigate(`${APP_ORIGIN}/terminal`);
  await session.waitForApp();
  await until(() => session.execute('return !!document.querySelector("main");'), 'the content area');
  assert.equal(await session.execute('return document.querySelector("main header");'), null);
});

// Draws, at the start of the content area, a header with the button `label`, which counts its
// clicks in window.__clicks: at once when `delayMs` is 0, else that many ms later. `hidden` and
// `disabled` draw it so, and undo that after `laterMs` more (never when null).
function drawButton(label, { delayMs = 0, hidden = false, disabled = false, laterMs = null } = {}) {
  return session.execute(
    `const [label, delayMs, hidden, disabled, laterMs] = arguments;
     window.__clicks = 0;
     const draw = () => {
       const header = document.createElement("header");
       const button = document.createElement("button");
       button.type = "button";
       button.textContent = label;
       button.hidden = hidden;
       button.disabled = disabled;
       button.onclick = () => window.__clicks++;
       header.append(button);
       document.querySelector("main").prepend(header);
       if (laterMs !== null) setTimeout(() => { button.hidden = false; button.disabled = false; }, laterMs);
     };
     if (delayMs > 0) setTimeout(draw, delayMs); else draw();`,
    [label, delayMs, hidden, disabled, laterMs],
  );
}

const clicks = () => session.execute('return window.__clicks;');

// How the button comes: its name, and how it is drawn.
const LATE = [
  ['drawn a moment after the step starts', { delayMs: 400 }],
  ['drawn hidden, shown a moment later', { hidden: true, laterMs: 400 }],
  ['drawn disabled, enabled a moment later', { disabled: true, laterMs: 400 }],
  ['drawn late, hidden, then shown', { delayMs: 300, hidden: true, laterMs: 300 }],
];

for (const [how, drawing] of LATE) {
  test(`clickButton waits for a button ${how}, and its click reaches it once`, async () => {
    await drawButton('Late', drawing);
    await clickButton(session, 'main header', 'Late');
    await until(async () => (await clicks()) > 0, 'the click to reach the button');
    assert.equal(await clicks(), 1);
  });
}

// A button that never comes, or never becomes usable: the step fails after its limit, naming
// the button, where it was looked for, and what was missing at the end.
const NEVER = [
  ['no header at all', null, /no main header with that text$/],
  ['a header without the button', () => drawButton('Other'), /no such button in it$/],
  ['a button that stays hidden', () => drawButton('Never', { hidden: true }), /the button is not shown$/],
  ['a button that stays disabled', () => drawButton('Never', { disabled: true }), /the button is disabled$/],
];

for (const [what, draw, missing] of NEVER) {
  test(`clickButton fails within its limit on ${what}, naming what it waited for`, async () => {
    await draw?.();
    await assert.rejects(clickButton(session, 'main header', 'Never', '', { timeoutMs: 500 }), (err) => {
      assert.match(err.message, /^timed out waiting for button "Never" in main header "": /);
      assert.match(err.message, missing);
      return true;
    });
    if (draw) assert.equal(await clicks(), 0);
  });
}
