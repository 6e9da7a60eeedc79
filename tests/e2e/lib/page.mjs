// Helpers for end-to-end tests that look at the page as a user sees it: waiting, layout,
// what is inside the window, screenshots, fake tools.
import fs from 'node:fs';
import path from 'node:path';

export const OUT = path.resolve(import.meta.dirname, '../out');

// The smallest window and the default one.
export const WINDOW_SIZES = [
  [800, 600],
  [1366, 768],
];

// Waits until `check` gives a true value and returns it; a check that throws (the page is
// being replaced) counts as not yet.
export async function until(check, what, timeoutMs = 8000, intervalMs = 100) {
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
export function waitInWindow(session, selector, text = '', timeoutMs = 8000) {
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
// text contains `withinText`, as a WebDriver element id.
export async function findButton(session, within, label, withinText = '') {
  const el = await session.execute(
    `const [within, label, withinText] = arguments;
     const box = [...document.querySelectorAll(within)].find((e) => e.innerText.includes(withinText));
     return (box && [...box.querySelectorAll("button")].find((b) => b.innerText.trim() === label)) ?? null;`,
    [within, label, withinText],
  );
  if (!el) throw new Error(`no button "${label}" in ${within} "${withinText}"`);
  return Object.values(el)[0];
}

// Clicks that button as a user would (WebDriver scrolls it into view first).
export async function clickButton(session, within, label, withinText = '') {
  const id = await findButton(session, within, label, withinText);
  return session.command('POST', `/element/${id}/click`, {});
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
export async function clickNavLink(session, href) {
  const el = await until(
    () =>
      session.execute(
        `return [...document.querySelectorAll('nav[aria-label="Primary navigation"] a')]
           .find((a) => a.getAttribute("href") === arguments[0] && a.getClientRects().length > 0) ?? null;`,
        [href],
      ),
    `navigation item ${href}`,
  );
  return session.command('POST', `/element/${Object.values(el)[0]}/click`, {});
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
