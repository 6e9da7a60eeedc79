// The workbench in the real window: an agent tab with a stand-in agent on PATH, typed into,
// its bottom line inside the window at the smallest and the default size (the terminal refits
// when the window is resized), then closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { clickButton, envWithTools, layoutFaults, screenshot, setWindowSize, until, writeTool } from './lib/page.mjs';

let session;
let home;
let project;

// Prints a screenful and more, then answers each line it reads at its prompt.
const STAND_IN_AGENT = `i=1
while [ $i -le 60 ]; do echo "output line $i"; i=$((i + 1)); done
echo "stand-in agent: $*"
printf 'agent> '
while IFS= read -r line; do echo "you said: $line"; printf 'agent> '; done`;

before(async () => {
  home = makeHome();
  const tools = path.join(home.home, 'tools');
  writeTool(path.join(tools, 'claude'), '1.0.33 (Claude Code)', STAND_IN_AGENT);
  writeTool(path.join(tools, 'codex'), 'codex-cli 0.20.0', STAND_IN_AGENT);
  project = path.join(home.home, 'project');
  fs.mkdirSync(project);
  session = await Session.start({ env: envWithTools(home, tools) });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

// The terminal's rows, and where its screen and its last row with text stand in the window.
function terminalView() {
  return session.execute(
    `const rows = [...document.querySelectorAll('[role="tabpanel"]:not([aria-hidden="true"]) .xterm-rows > div')];
     const screen = document.querySelector('[role="tabpanel"]:not([aria-hidden="true"]) .xterm-screen');
     const last = [...rows].reverse().find((r) => r.textContent.trim() !== "");
     const box = (el) => el && el.getBoundingClientRect();
     return {
       rows: rows.length,
       text: rows.map((r) => r.textContent).join("\\n"),
       lastText: last ? last.textContent.trim() : "",
       screenBottom: box(screen)?.bottom ?? null,
       lastBottom: box(last)?.bottom ?? null,
       innerHeight,
     };`,
  );
}

async function waitForTerminal(what, check) {
  return until(async () => {
    const view = await terminalView();
    return check(view) && view;
  }, what, 15000);
}

// The terminal widget's hidden measuring elements, placed outside on purpose.
const XTERM_HELPERS = '.xterm-helpers, .xterm-helpers *, .xterm-char-measure-element';

const insideWindow = (view) =>
  view.screenBottom !== null && view.screenBottom <= view.innerHeight && view.lastBottom <= view.innerHeight;

test('an agent tab fits the window at both sizes, takes typed input, and closes', async () => {
  await setWindowSize(session, 1366, 768);
  await session.navigate(`${APP_ORIGIN}/terminal`);
  await session.waitForApp();
  await session.type('#workbench-project', project);
  // Usable once the environment check has found the agent.
  await clickButton(session, 'main', 'Claude', '', { timeoutMs: 15000 });
  await session.waitFor('[role="tab"][aria-selected="true"]');
  assert.equal(await session.text('[role="tab"][aria-selected="true"]'), 'Claude 1');
  // The shell typed the agent's command line, and the stand-in agent runs.
  await waitForTerminal('the agent to start', (v) => v.text.includes('stand-in agent:'));

  let rowsBefore = 0;
  for (const [width, height, shot] of [
    [1366, 768, 'workbench-1366x768'],
    [800, 600, 'workbench-800x600'],
    [1366, 768, 'workbench-1366x768-after-800x600'],
  ]) {
    const size = `${width}x${height}`;
    await setWindowSize(session, width, height);
    // The pane refits to the space left: its last row is the prompt, inside the window.
    const view = await waitForTerminal(`the prompt inside the window at ${size}`, (v) =>
      v.lastText.startsWith('agent>') && insideWindow(v) && v.rows !== rowsBefore,
    );
    rowsBefore = view.rows;
    assert.deepEqual(await layoutFaults(session, { ignore: XTERM_HELPERS }), [], size);

    const input = await session.waitFor('[role="tabpanel"]:not([aria-hidden="true"]) textarea');
    await session.command('POST', `/element/${input}/value`, { text: `hello at ${size}\uE007` });
    await waitForTerminal(`the answer at ${size}`, (v) =>
      v.text.includes(`you said: hello at ${size}`) && v.lastText === 'agent>' && insideWindow(v),
    );
    await screenshot(session, shot);
  }

  await session.click('button[aria-label="Close Claude 1"]');
  await until(async () => !(await session.execute('return !!document.querySelector("[role=tab]");')), 'the tab to close');
  assert.match(await session.execute('return document.querySelector("main").innerText;'), /选择项目目录，点击上方按钮启动 Agent CLI/);
});
