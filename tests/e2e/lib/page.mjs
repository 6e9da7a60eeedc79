// Helpers for end-to-end tests that look at the page as a user sees it: waiting, layout,
// what is inside the window, screenshots, fake tools.
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS } from './webdriver.mjs';

export const OUT = path.resolve(import.meta.dirname, '../out');

// The smallest window and the default one.
export const WINDOW_SIZES = [
  [800, 600],
  [1366, 768],
];

// Waits until `check` gives a true value and returns it; a check that throws (the page is
// being replaced) counts as not yet.
export async function until(check, what, timeoutMs = WAIT_MS, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let error;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      error = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${error ? `: ${error.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Waits as `until` does while `step` (a request to the page, not yet answered) runs beside it:
// for what the request does before its answer comes. A step that fails ends the wait with its
// error.
export async function untilBeside(step, check, what, timeoutMs = WAIT_MS, intervalMs = 100) {
  let failure = null;
  step.catch((err) => (failure = err));
  const value = await until(() => failure || check(), what, timeoutMs, intervalMs);
  if (failure) throw failure;
  return value;
}

// Runs `check`, whose assertions throw, until it passes, and returns what it returns: for what
// the page draws after the step before. When it has not passed within `timeoutMs`, the error
// names what was waited for and its last failure.
export async function untilPasses(check, what, timeoutMs = WAIT_MS, intervalMs = 100) {
  const passed = await until(async () => ({ value: await check() }), what, timeoutMs, intervalMs);
  return passed.value;
}

// Elements of the content area that stick out of it, and whether the document scrolls sideways.
// `ignore` names elements that are not shown to the user (a widget's measuring helpers).
export function layoutFaults(session, { ignore = null } = {}) {
  return session.execute(
    `const ignore = arguments[0];
     const main = document.querySelector("main").getBoundingClientRect();
     const faults = [];
     if (document.documentElement.scrollWidth > window.innerWidth) faults.push("document scrolls sideways");
     for (const el of document.querySelectorAll("main *")) {
       if (ignore && el.matches(ignore)) continue;
       const r = el.getBoundingClientRect();
       if (r.width === 0 || r.height === 0) continue;
       if (r.left < main.left - 1 || r.right > main.right + 1)
         faults.push(el.tagName + " " + (el.textContent ?? "").slice(0, 30));
     }
     return faults;`,
    [ignore],
  );
}

// Waits for running transitions and two frames, so that a screenshot shows the current page
// (endless animations, a blinking cursor, are not waited for).
export function settle(session) {
  return session.executeAsync(
    `const done = arguments[0];
     const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
     Promise.all(ending.map((a) => a.finished.catch(() => {}))).then(() =>
       requestAnimationFrame(() => requestAnimationFrame(() => done())));`,
  );
}

export async function setWindowSize(session, width, height) {
  await session.setWindowRect({ width, height });
  await until(
    async () => {
      const [w, h] = await session.execute('return [innerWidth, innerHeight];');
      return w === width && h === height;
    },
    `a window of ${width}x${height}`,
  );
}

export async function screenshot(session, name) {
  await settle(session);
  await session.screenshot(path.join(OUT, `${name}.png`));
}

// The innermost element matching the selector whose text (innerText) contains `text`, as where
// it stands: its rectangle, the window's size, and whether the element is wholly inside the
// window. Null when there is none.
export function placeOf(session, selector, text = '') {
  return session.execute(
    `const [selector, text] = arguments;
     const all = [...document.querySelectorAll(selector)].filter((e) => e.innerText.includes(text));
     const el = all.find((e) => !all.some((other) => other !== e && e.contains(other)));
     if (!el) return null;
     const r = el.getBoundingClientRect();
     return {
       top: r.top, bottom: r.bottom, left: r.left, right: r.right,
       innerWidth, innerHeight,
       inWindow: r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
     };`,
    [selector, text],
  );
}

// Waits until an element with that text is shown wholly inside the window; returns its place.
export function waitInWindow(session, selector, text = '', timeoutMs = WAIT_MS) {
  return until(
    async () => {
      const place = await placeOf(session, selector, text);
      return place?.inWindow && place;
    },
    `${selector} "${text}" inside the window`,
    timeoutMs,
  );
}

// The button whose text (trimmed) is `label` inside the first element matching `within` whose
// text contains `withinText`, shown (it has client rects) and, with `enabled`, not disabled: its
// WebDriver element id when it is so now, else an error that says what is missing.
async function buttonNow(session, within, label, withinText, enabled) {
  const found = await session.execute(
    `const [within, label, withinText, enabled] = arguments;
     const box = [...document.querySelectorAll(within)].find((e) => e.innerText.includes(withinText));
     if (!box) return "no " + within + " with that text";
     const button = [...box.querySelectorAll("button")].find((b) => b.innerText.trim() === label);
     if (!button) return "no such button in it";
     if (button.getClientRects().length === 0) return "the button is not shown";
     if (enabled && button.disabled) return "the button is disabled";
     return button;`,
    [within, label, withinText, enabled],
  );
  if (typeof found === 'string') throw new Error(found);
  return Object.values(found)[0];
}

const buttonName = (within, label, withinText) => `button "${label}" in ${within} "${withinText}"`;

// Waits until that button is shown; returns its WebDriver element id.
export function findButton(session, within, label, withinText = '', { timeoutMs = WAIT_MS } = {}) {
  return session.whenReady(
    () => buttonNow(session, within, label, withinText, false),
    (id) => id,
    buttonName(within, label, withinText),
    timeoutMs,
  );
}

// Waits until that button is shown and enabled, and clicks it as a user would (WebDriver scrolls
// it into view first).
export function clickButton(session, within, label, withinText = '', { timeoutMs = WAIT_MS } = {}) {
  return session.whenReady(
    () => buttonNow(session, within, label, withinText, true),
    (id) => session.clickElement(id),
    buttonName(within, label, withinText),
    timeoutMs,
  );
}

// Sends keys to the element that has the focus ("\uE00C" is Escape, "\uE007" Enter).
export async function sendKeysToActive(session, text) {
  const active = await session.command('GET', '/element/active');
  const id = Object.values(active)[0];
  return session.command('POST', `/element/${id}/value`, { text });
}

// A fake command-line tool: a shell script with the given body.
export function writeScript(file, body) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
}

// A fake tool that answers "--version" with `version` and runs `body` otherwise.
export function writeTool(file, version, body = 'exit 0') {
  writeScript(file, `if [ "$1" = "--version" ]; then echo '${version}'; exit 0; fi\n${body}`);
}

// Clicks the navigation item of `href` in whichever navigation bar the window shows (right
// after a resize the page may still be laying the bars out: it waits for one to show the item).
export function clickNavLink(session, href, { timeoutMs = WAIT_MS } = {}) {
  return session.whenReady(
    async () => {
      const el = await session.execute(
        `return [...document.querySelectorAll('nav[aria-label="Primary navigation"] a')]
           .find((a) => a.getAttribute("href") === arguments[0] && a.getClientRects().length > 0) ?? null;`,
        [href],
      );
      return el && Object.values(el)[0];
    },
    (id) => session.clickElement(id),
    `navigation item ${href}`,
    timeoutMs,
  );
}

// The environment of a window whose home is `home` (from makeHome) and whose PATH starts with
// the fake tools in the folder `tools`; its terminals run /bin/sh without a start-up file.
export function envWithTools(home, tools) {
  return {
    HOME: home.home,
    XDG_CONFIG_HOME: home.config,
    PATH: `${tools}:/usr/local/bin:/usr/bin:/bin`,
    SHELL: '/bin/sh',
    ENV: '',
  };
}
