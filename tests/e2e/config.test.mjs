// Agent configuration from the page: apply, read back, clear; the user's files are backed up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Session, makeHome } from './lib/webdriver.mjs';

let session;
let home;

before(async () => {
  home = makeHome();
  // Existing user files, so every apply has something to back up.
  fs.mkdirSync(path.join(home.home, '.claude'));
  fs.writeFileSync(path.join(home.home, '.claude', 'settings.json'), '{"theme":"dark"}\n', { mode: 0o644 });
  fs.mkdirSync(path.join(home.home, '.codex'));
  fs.writeFileSync(path.join(home.home, '.codex', 'config.toml'), '# mine\nmodel = "o3"\n');
  fs.mkdirSync(path.join(home.config, 'opencode'));
  fs.writeFileSync(path.join(home.config, 'opencode', 'opencode.json'), '{"share":"manual"}\n');
  session = await Session.start({ env: { HOME: home.home, XDG_CONFIG_HOME: home.config } });
});

after(async () => {
  await session?.stop();
  home?.cleanup();
});

const backups = (file) =>
  fs.readdirSync(path.dirname(file)).filter((n) => /^.+\.bak\.\d{14}$/.test(n) && n.startsWith(path.basename(file)));

test('a key applied to each agent reads back, and each edited file was backed up first', async () => {
  for (const [agent, model] of [
    ['claude', 'claude-opus-4-7'],
    ['codex', 'gpt-4.1'],
    ['opencode', 'gpt-5.5'],
  ]) {
    const reply = await session.invoke('apply_agent_config', { agent, apiKey: `sk-${agent}-1`, model });
    assert.deepEqual(reply, { ok: true, value: null }, agent);
  }
  const { ok, value } = await session.invoke('get_agent_configs');
  assert.equal(ok, true);
  assert.equal(value.claude.api_key, 'sk-claude-1');
  assert.equal(value.claude.model, 'claude-opus-4-7');
  assert.equal(value.codex.api_key, 'sk-codex-1');
  assert.equal(value.codex.model, 'gpt-5.5'); // Codex always gets its fixed model
  assert.equal(value.claude.base_url, 'http://127.0.0.1:18765');

  const opencode = JSON.parse(fs.readFileSync(path.join(home.config, 'opencode', 'opencode.json'), 'utf8'));
  assert.equal(opencode.share, 'manual');
  assert.equal(opencode.model, 'openai/gpt-5.5');
  assert.equal(opencode.provider.openai.options.apiKey, 'sk-opencode-1');

  for (const file of [
    path.join(home.home, '.claude', 'settings.json'),
    path.join(home.home, '.codex', 'config.toml'),
    path.join(home.config, 'opencode', 'opencode.json'),
  ]) {
    assert.equal(backups(file).length, 1, file);
  }
  const firstBackup = backups(path.join(home.home, '.claude', 'settings.json'))[0];
  assert.equal(fs.readFileSync(path.join(home.home, '.claude', firstBackup), 'utf8'), '{"theme":"dark"}\n');
  const store = fs.readFileSync(path.join(home.config, 'environment.d', '60-corvel-agent.conf'), 'utf8');
  assert.match(store, /^ANTHROPIC_AUTH_TOKEN="sk-claude-1"$/m);
  assert.match(store, /^OPENAI_CORVEL_API_KEY="sk-codex-1"$/m);
  // Files that now hold a key, and every backup of them, are the owner's alone (settings.json
  // was made readable by everyone).
  for (const file of [
    path.join(home.home, '.claude', 'settings.json'),
    path.join(home.home, '.codex', '.env'),
    path.join(home.config, 'opencode', 'opencode.json'),
  ]) {
    assert.equal(fs.statSync(file).mode & 0o077, 0, file);
    for (const backup of backups(file)) {
      assert.equal(fs.statSync(path.join(path.dirname(file), backup)).mode & 0o077, 0, backup);
    }
  }
});

test('clearing an agent removes its provider settings from what is read back', async () => {
  assert.deepEqual(await session.invoke('clear_agent_config', { agent: 'codex' }), { ok: true, value: null });
  assert.deepEqual(await session.invoke('clear_agent_config', { agent: 'claude' }), { ok: true, value: null });
  const { value } = await session.invoke('get_agent_configs');
  assert.deepEqual(value.codex, { api_key: null, base_url: null, model: null });
  assert.deepEqual(value.claude, { api_key: null, base_url: null, model: null });
  // Nothing left that gives a new login or a terminal the key or the service.
  const store = fs.readFileSync(path.join(home.config, 'environment.d', '60-corvel-agent.conf'), 'utf8');
  assert.doesNotMatch(store, /OPENAI_CORVEL_API_KEY|ANTHROPIC_|API_TIMEOUT_MS|sk-/);
  assert.doesNotMatch(fs.readFileSync(path.join(home.home, '.codex', '.env'), 'utf8'), /sk-codex/);
  assert.doesNotMatch(fs.readFileSync(path.join(home.home, '.claude', 'settings.json'), 'utf8'), /sk-claude/);
  assert.deepEqual(await session.invoke('clear_agent_config', { agent: 'vim' }), {
    ok: false,
    error: '不支持的 agent: vim',
  });
});

test('mirrors set from the page are read back', async () => {
  const url = 'https://registry.npmmirror.com';
  assert.deepEqual(await session.invoke('set_mirror', { tool: 'npm', url }), { ok: true, value: null });
  const { value } = await session.invoke('get_current_mirrors');
  assert.equal(value.npm, url);
  assert.equal(fs.readFileSync(path.join(home.home, '.npmrc'), 'utf8'), `registry=${url}\n`);
});
