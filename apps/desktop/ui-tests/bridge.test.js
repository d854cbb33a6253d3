// The test build of the application driven by headless Chromium through its loopback bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const exe = process.env.VESTRAL_DESKTOP_TEST_BRIDGE;
const home = mkdtempSync(join(tmpdir(), 'vestral-bridge-home-'));
const runtime = mkdtempSync(join(tmpdir(), 'vestral-bridge-run-'));
const profile = mkdtempSync(join(tmpdir(), 'vestral-bridge-chromium-'));
let app;
let info;
let browser;

const log = () => readFileSync(join(home, 'desktop.log'), 'utf8');

async function waitFor(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A raw WebSocket from a page of the bridge's own origin, or from elsewhere.
async function openSocket(page, url) {
  return page.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u);
    ws.onopen = () => { ws.close(); resolve('open'); };
    ws.onerror = () => resolve('refused');
  }), url);
}

before(async () => {
  assert.ok(exe, 'VESTRAL_DESKTOP_TEST_BRIDGE names the test build');
  app = spawn(exe, [], {
    env: { ...process.env, VESTRAL_HOME: home, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const lines = createInterface({ input: app.stdout });
  info = JSON.parse(await new Promise((resolve) => lines.once('line', resolve)));
  // A fresh profile: the persistent context's user-data directory.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium-headless-shell',  // the headless shell: no browser interface to run
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  // SIGTERM quits as Quit does: the application stops its kernel and writes its last log lines
  // before it exits, so its folders are removed only after that.
  if (app && app.exitCode === null && app.signalCode === null) {
    const exited = new Promise((resolve) => app.once('exit', resolve));
    app.kill('SIGTERM');
    await exited;
  }
  for (const dir of [home, runtime, profile]) rmSync(dir, { recursive: true, force: true });
});

// The pages expose no client of their own: the tests reach the bridge as the page's window over
// a second socket with the window token from the page address.
function installTestClient() {
  const token = new URLSearchParams(location.hash.slice(1)).get('bridge');
  const ws = new WebSocket(`ws://${location.host}/ipc?token=${token}`);
  const open = new Promise((resolve) => { ws.onopen = resolve; });
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.event !== undefined) {
      for (const fn of listeners.get(msg.event) ?? []) fn({ event: msg.event, payload: JSON.parse(msg.payload) });
    } else if (pending.has(msg.id)) {
      const { resolve, reject } = pending.get(msg.id);
      pending.delete(msg.id);
      (msg.ok ? resolve : reject)(JSON.parse(msg.body));
    }
  };
  window.testClient = {
    invoke: async (cmd, payload = {}) => {
      await open;
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        ws.send(JSON.stringify({ id, cmd, payload }));
      });
    },
    listen: (name, fn) => listeners.set(name, [...(listeners.get(name) ?? []), fn]),
  };
  return open.then(() => true);
}

async function openWindow(label) {
  const page = await browser.newPage();
  await page.goto(info.windows[label].url);
  await page.waitForSelector('#root > *');
  await page.evaluate(installTestClient);
  return page;
}

test('the three pages load and reach the dispatcher as their own windows', async () => {
  const main = await openWindow('main');
  const live = await openWindow('live-overlay');
  const dictation = await openWindow('dictation-overlay');
  await waitFor(() => log().includes('stage: frontend stage=first_screen'), 'the main page');
  assert.match(log(), /stage: frontend stage=live_overlay_ready/);
  assert.match(log(), /stage: frontend stage=dictation_overlay_ready/);

  const marker = `bridge line ${Date.now()}`;
  assert.equal(await main.evaluate((m) => window.testClient.invoke('desktop_log', { message: m }), marker), null);
  assert.ok(log().includes(`frontend: ${marker}`));
  await Promise.all([main.close(), live.close(), dictation.close()]);
});

test('unknown or miscased names and non-object payloads get the documented refusals', async () => {
  const page = await openWindow('main');
  const refusal = (cmd, args) => page.evaluate(([c, a]) => window.testClient.invoke(c, a).then(
    (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
  assert.deepEqual(await refusal('Desktop_log', { message: 'x' }), { err: 'Command Desktop_log not found' });
  assert.deepEqual(await refusal('no_such_command_here', {}), { err: 'Command no_such_command_here not found' });
  assert.deepEqual(await refusal('desktop_log', ['x']),
    { err: 'invalid args `message` for command `desktop_log`: command desktop_log missing required key message' });
  assert.deepEqual(await refusal('desktop_log', 'x'),
    { err: 'invalid args `message` for command `desktop_log`: command desktop_log missing required key message' });
  assert.deepEqual(await refusal('desktop_log', { message: 'object payload' }), { ok: null });
  await page.close();
});

test('sockets without a window token or from another origin are refused, and the app keeps serving', async () => {
  const page = await openWindow('main');
  const base = `ws://127.0.0.1:${info.port}`;
  assert.equal(await openSocket(page, `${base}/ipc`), 'refused');
  assert.equal(await openSocket(page, `${base}/ipc?token=0000`), 'refused');
  assert.equal(await openSocket(page, `${base}/ipc?token=${info.control}`), 'refused');
  assert.equal(await openSocket(page, `${base}/ipc?token=${info.windows.main.token}`), 'open');

  const other = await browser.newPage();
  await other.goto('data:text/html,<p>elsewhere</p>');
  assert.equal(await openSocket(other, `${base}/ipc?token=${info.windows.main.token}`), 'refused');
  await other.close();

  assert.equal(await page.evaluate(() => window.testClient.invoke('desktop_log', { message: 'still serving' })), null);
  await page.close();
});

test('an event sent to one window label reaches only that window', async () => {
  const pages = { main: await openWindow('main'), live: await openWindow('live-overlay'),
    dictation: await openWindow('dictation-overlay') };
  for (const page of Object.values(pages)) {
    await page.evaluate(() => {
      window.seen = [];
      window.testClient.listen('test://ping', (e) => window.seen.push(e.payload));
    });
  }
  const control = await pages.main.evaluate(([port, token]) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/control?token=${token}`);
    ws.onopen = () => ws.send(JSON.stringify({ op: 'emit', label: 'live-overlay', event: 'test://ping', payload: { n: 1 } }));
    ws.onmessage = (m) => { ws.close(); resolve(JSON.parse(m.data)); };
  }), [info.port, info.control]);
  assert.deepEqual(control, { ok: true });
  await pages.live.waitForFunction(() => window.seen.length === 1);
  assert.deepEqual(await pages.live.evaluate(() => window.seen), [{ n: 1 }]);
  assert.deepEqual(await pages.main.evaluate(() => window.seen), []);
  assert.deepEqual(await pages.dictation.evaluate(() => window.seen), []);
  for (const page of Object.values(pages)) await page.close();
});

// One request over the control socket, sent from a page of the bridge's own origin.
const control = (page, message) => page.evaluate(([port, token, m]) => new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/control?token=${token}`);
  ws.onopen = () => ws.send(JSON.stringify(m));
  ws.onmessage = (e) => { ws.close(); resolve(JSON.parse(e.data)); };
}), [info.port, info.control, message]);

test('shell facility commands pass the allow-list and reach the test hosts; others are refused', async () => {
  const pages = { main: await openWindow('main'), live: await openWindow('live-overlay') };
  const call = (page, cmd, args) => page.evaluate(([c, a]) => window.testClient.invoke(c, a).then(
    (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
  assert.deepEqual(await call(pages.main, 'plugin:window|is_maximized', {}), { ok: false });
  assert.deepEqual(await call(pages.main, 'plugin:window|set_size', {}), { err: 'Command plugin:window|set_size not allowed by ACL' });
  assert.deepEqual(await call(pages.main, 'plugin:opener|open_url', { url: 'http://example.com/' }),
    { err: 'Not allowed to open url http://example.com/' });
  assert.deepEqual(await call(pages.main, 'plugin:opener|open_url', { url: 'https://example.com/licence' }), { ok: null });
  // An overlay reads no deep link and opens nothing.
  for (const cmd of ['plugin:deep-link|get_current', 'plugin:opener|open_url', 'plugin:dialog|message']) {
    assert.deepEqual(await call(pages.live, cmd, { url: 'https://example.com/other', message: 'm' }),
      { err: `Command ${cmd} not allowed by ACL` });
  }
  assert.deepEqual((await control(pages.main, { op: 'opened' })).urls, ['https://example.com/licence']);

  assert.deepEqual(await control(pages.main, { op: 'dialog_answer', answer: ['Overwrite'] }), { ok: true });
  assert.deepEqual(await call(pages.main, 'plugin:dialog|message',
    { message: 'A file already exists', buttons: { ok: 'Overwrite', cancel: 'Cancel' } }), { ok: 'Overwrite' });
  const dialogs = await control(pages.main, { op: 'dialogs' });
  assert.equal(dialogs.shown.at(-1).window, 'main');
  await Promise.all(Object.values(pages).map((p) => p.close()));
});

test('the overlays cannot fetch, and the main window fetches nothing but the kernel it was given', async () => {
  const pages = { main: await openWindow('main'), live: await openWindow('live-overlay') };
  const call = (page, cmd, args) => page.evaluate(([c, a]) => window.testClient.invoke(c, a).then(
    (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
  const fetchOf = (url) => ({ clientConfig: { method: 'GET', url, headers: [], data: null } });
  const history = `http://127.0.0.1:${info.port}/v1/history`;
  assert.deepEqual(await call(pages.live, 'plugin:http|fetch', fetchOf(history)),
    { err: 'Command plugin:http|fetch not allowed by ACL' });
  assert.deepEqual(await call(pages.main, 'plugin:http|fetch', fetchOf(history)),
    { err: `url not allowed on the configured scope: ${history}` });
  await Promise.all(Object.values(pages).map((p) => p.close()));
});

test('a media file picked in the shell dialog becomes a grant; a second launch sets the current deep link', async () => {
  const page = await openWindow('main');
  const call = (cmd, args) => page.evaluate(([c, a]) => window.testClient.invoke(c, a).then(
    (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
  const media = join(realpathSync(home), 'talk.wav');
  writeFileSync(media, 'RIFF....');
  assert.deepEqual(await control(page, { op: 'dialog_answer', answer: [media] }), { ok: true });
  const words = { title: 'Choose a file', filterName: 'Audio and video' };
  const picked = await call('pick_media_grant', { extensions: ['wav'], ...words });
  const { id, ...view } = picked.ok ?? {};
  assert.match(id ?? '', /^[0-9a-f]{32}$/);
  assert.deepEqual(view, { path: media, displayName: 'talk.wav', sizeBytes: 8 });
  assert.deepEqual(await control(page, { op: 'dialog_answer', answer: [] }), { ok: true });
  assert.deepEqual(await call('pick_media_grant', { extensions: ['wav'], ...words }), { ok: null });
  assert.equal((await control(page, { op: 'dialogs' })).shown.at(-1).title, 'Choose a file');

  assert.deepEqual(await control(page, { op: 'second_launch', args: ['vestral-desktop', 'vestral://install?model=m'] }),
    { ok: true });
  assert.deepEqual(await call('plugin:deep-link|get_current', {}), { ok: ['vestral://install?model=m'] });
  await page.close();
});
