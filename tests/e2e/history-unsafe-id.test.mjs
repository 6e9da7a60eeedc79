// A session whose id is one of the agent's own flags, resumed from the history page in the real
// window: the workbench refuses it with its notice and starts no agent, for Claude Code and
// Codex; a session with a plain id is still resumed after them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, APP_ORIGIN, makeHome } from './lib/webdriver.mjs';
import { clickButton, clickNavLink, envWithTools, until, writeScript } from './lib/page.mjs';

const FLAG = '--dangerously-skip-permissions';
const PLAIN_ID = 'b7e1c0de-0000-4000-8000-000000000001';
const REFUSED = '会话 ID 包含不支持的字符，无法安全恢复';

let session;
let home;
let project;
let agentLog;

before(async () => {
  home = makeHome();
  const tools = path.join(home.home, 'tools');
  agentLog = path.join(home.home, 'agent-args.log');
  // Stand-in agents that log each run's arguments, one run a line, before anything else.
  for (const [name, version] of [
    ['claude', '1.0.33 (Claude Code)'],
    ['codex', 'codex-cli 0.20.0'],
  ]) {
    writeScript(
      path.join(tools, name),
      `echo "${name} $*" >> '${agentLog}'
if [ "$1" = "--version" ]; then echo '${version}'; exit 0; fi
echo "stand-in agent: $*"
while IFS= read -r line; do :; done`,
    );
  }
  project = path.join(home.home, 'work', 'shop-web');
  fs.mkdirSync(project, { recursive: true });
  writeTranscripts();
  session = await Session.start({ env: envWithTools(home, tools) });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

// Claude Code's transcripts (the flag and the plain id) and Codex's (the flag), as the agents
// keep them.
function writeTranscripts() {
  const claudeFolder = path.join(home.home, '.claude', 'projects', project.replaceAll('/', '-'));
  fs.mkdirSync(claudeFolder, { recursive: true });
  for (const [file, id, title] of [
    ['0f1e2d3c-0000-4000-8000-00000000000a', FLAG, '带旗标的会话'],
    [PLAIN_ID, PLAIN_ID, '普通会话'],
  ]) {
    const lines = [
      { type: 'user', sessionId: id, cwd: project, message: { role: 'user', content: title } },
      { type: 'custom-title', sessionId: id, cwd: project, customTitle: title },
    ];
    fs.writeFileSync(path.join(claudeFolder, `${file}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  }
  const codexFolder = path.join(home.home, '.codex', 'sessions', '2025', '05', '01');
  fs.mkdirSync(codexFolder, { recursive: true });
  const codexLines = [
    { type: 'session_meta', payload: { id: FLAG, cwd: project } },
    { type: 'event_msg', payload: { type: 'task_complete', last_agent_message: 'Codex 带旗标的会话' } },
  ];
  fs.writeFileSync(
    path.join(codexFolder, 'rollout-2025-05-01T10-00-00-flag.jsonl'),
    codexLines.map((l) => JSON.stringify(l)).join('\n') + '\n',
  );
}

const agentRuns = () => (fs.existsSync(agentLog) ? fs.readFileSync(agentLog, 'utf8') : '');
const tabCount = () => session.execute('return document.querySelectorAll("[role=tab]").length;');

// Opens the history page at the provider's list, with every project group expanded, and clicks
// the resume button of the session with that title.
async function resumeFromHistory(provider, title) {
  await clickNavLink(session, '/session-history');
  await clickButton(session, 'main header', provider);
  // The provider's own list: its button pressed, and its sessions in the project drawn.
  await until(
    () =>
      session.execute(
        `const [project, provider] = arguments;
         const pressed = [...document.querySelectorAll("main header button[aria-pressed=true]")];
         return pressed.map((b) => b.innerText.trim()).join() === provider &&
           document.querySelector("main").innerText.includes(project);`,
        [project, provider],
      ),
    `the ${provider} sessions`,
  );
  await session.execute(
    'document.querySelectorAll("main section[data-group] button[aria-expanded=false]").forEach((b) => b.click());',
  );
  await until(
    () => session.execute('return [...document.querySelectorAll("main li[data-session]")].some((li) => li.innerText.includes(arguments[0]));', [title]),
    `the session ${title}`,
  );
  await clickButton(session, 'main li[data-session]', '恢复会话', title);
  await until(async () => (await session.execute('return location.pathname;')) === '/terminal', 'the workbench');
}

test('a session id that is a flag is refused for both agents; a plain one still resumes', async () => {
  await session.navigate(`${APP_ORIGIN}/`);
  await session.waitForApp();
  for (const [provider, title] of [
    ['Claude', '带旗标的会话'],
    ['Codex', 'Codex 带旗标的会话'],
  ]) {
    await resumeFromHistory(provider, title);
    // Handled: the notice is shown, or the agent has run with something else than --version.
    const started = () =>
      agentRuns()
        .split('\n')
        .some((run) => run.startsWith(`${provider.toLowerCase()} `) && !run.endsWith(' --version'));
    const notice = await until(async () => {
      const text = await session.execute('return document.querySelector("main [role=status]")?.innerText ?? "";');
      return text || (started() && '(none)');
    }, `the ${provider} resume to be handled`, 15000);
    assert.equal(notice, REFUSED, `${provider}; the agents ran:\n${agentRuns()}`);
    assert.equal(await tabCount(), 0, provider);
  }

  // The plain session opens in a tab and its agent runs: had the others started theirs, they
  // would have been logged before it.
  await resumeFromHistory('Claude', '普通会话');
  await until(async () => agentRuns().includes(`claude --resume ${PLAIN_ID}`), 'the plain session to start', 15000);
  assert.equal(await tabCount(), 1);
  assert.ok(!agentRuns().includes(FLAG), `an agent was given ${FLAG}:\n${agentRuns()}`);
});
