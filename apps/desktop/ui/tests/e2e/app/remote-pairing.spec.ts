import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect as baseExpect, test, type Locator, type Page } from '@playwright/test';
import { en } from '../../../src/shared/i18n/en';
import { zhCN } from '../../../src/shared/i18n/zh-CN';
import { TestApp } from '../support/app';
import { audit } from '../support/audit';
import { importTinyWhisper, kernelHistoryIds, kernelUrl, TINY_WHISPER, untilModelResident } from '../support/kernel';
import { callsOf, recordIpc } from '../support/ipcTraffic';
import { PrivateKeyring } from '../support/keyring';
import { PulseServer } from '../support/pulse';

// Two kernels, two pairings and a run across: room for a busy machine.
const expect = baseExpect.configure({ timeout: 20_000 });

// Two instances of the application with homes and keyrings of their own: A hosts on loopback,
// B pairs with it as a client.
const started: { stop(): Promise<void> }[] = [];
test.afterEach(async () => {
  for (const s of started.splice(0).reverse()) await s.stop();
});

async function startApp(page: Page, env: Record<string, string> = {}): Promise<{ app: TestApp; keyring: PrivateKeyring }> {
  const keyring = await PrivateKeyring.start();
  started.push(keyring);
  const app = await TestApp.start({ ...keyring.env, ...env });
  started.push(app);
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).not.toHaveText(new RegExp(`${en['daemon.starting']}|${zhCN['daemon.starting']}`), {
    timeout: 30_000,
  });
  return { app, keyring };
}

const [english, chinese] = [
  { locale: 'en', t: en },
  { locale: 'zh-CN', t: zhCN },
] as const;
type Locale = typeof english | typeof chinese;

// The client asks to pair and shows the safety code while it waits; the host's devices dialog,
// opened and used by keyboard alone from its server card, lists the request with the same code
// and allows it. Both pages speak `locale` and are audited while the pairing waits.
async function pairByKeyboard(host: Page, hostApp: TestApp, serverCard: Locator, client: Page, port: number, { locale, t }: Locale): Promise<Locator> {
  const pill = client.locator('.titlebar .daemon');
  await expect(pill).toHaveText(t['daemon.notConnected']);
  await client.getByRole('button', { name: t['nav.settings'], exact: true }).click();
  const clientCard = client.getByRole('region', { name: t['settings.cardClient'] });
  await clientCard.getByLabel(t['settings.clientAddrLabel']).fill('127.0.0.1');
  await clientCard.getByLabel(t['settings.portLabel']).fill(String(port));
  await clientCard.getByRole('button', { name: t['settings.clientConnect'] }).click();
  const code = clientCard.locator('.remote-safety-code');
  // A refused request ends the wait at once, with what the client was told and what the host's
  // kernels logged: a failure in a CI log then says which side went away.
  await expect(code.or(clientCard.locator('.status-dot.red'))).toBeVisible();
  if (!(await code.isVisible())) throw new Error(`the pairing request failed: ${await refusal(clientCard)} · host: ${serverHistory(hostApp)}`);
  await expect(code).toHaveText(/^\S+$/);
  await expect(pill).toHaveText(t['daemon.pairing']);
  const safety = (await code.textContent())!;
  await audit(client, `pairing ${locale}`);

  const manage = serverCard.getByRole('button', { name: t['settings.manage'] });
  await manage.focus();
  await host.keyboard.press('Enter');
  const devices = host.getByRole('dialog', { name: t['settings.devicesModalTitle'] });
  const request = devices.locator('.remote-device').filter({ hasText: safety });
  await expect(request).toHaveCount(1);
  await audit(host, `paired devices dialog ${locale}`);
  await request.getByRole('button', { name: t['settings.approve'] }).focus();
  await host.keyboard.press('Enter');
  await expect(devices.getByText(t['settings.pendingEmpty'])).toBeVisible();
  await host.keyboard.press('Escape');
  await expect(devices).toBeHidden();
  await expect(manage).toBeFocused();

  await expect(pill).toHaveText(t['daemon.connected']);
  await expect(pill).toHaveAttribute('data-remote-state', 'ready');
  await expect(clientCard.getByRole('status')).toContainText(t['settings.clientStatusConnected'].replace('{addr}', `127.0.0.1:${port}`));
  return clientCard;
}

const refusal = async (clientCard: Locator) => (await clientCard.locator('.remote-client-status').textContent())?.replace(/\s+/g, ' ').trim();
// The host's lines on its server kernel: the application's starts and stops, the kernels' own.
const serverHistory = (app: TestApp) => {
  const lines = (text: string, pattern: RegExp) => text.split('\n').filter((l) => pattern.test(l));
  const shell = lines(app.log(), /server-mode kernel/);
  const kernels = lines(app.file('daemon.log'), /serving https|shutting down|stopped|parent process/);
  return [...shell, ...kernels].slice(-4).join(' | ') || 'nothing logged';
};

// A free port below the ephemeral range (32768 on): between this check and the server kernel's
// bind, no outgoing connection and no listener on port 0 can take it.
const canListen = (port: number) =>
  new Promise<boolean>((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
const freePort = async () => {
  for (;;) {
    const port = 20_000 + Math.floor(Math.random() * 12_000);
    if (await canListen(port)) return port;
  }
};

const openAdvanced = async (page: Page) => {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
};

test('B pairs with A by the same safety code, transcribes a file on A into its own history and captions live through A; the token stays in its keyring; the run log on A lists and clears both runs; C pairs in Chinese', async ({ page: pageA, browser, reducedMotion }) => {
  test.setTimeout(180_000);
  // The project's reduced motion, which contexts made here do not take by themselves.
  const contextB = await browser.newContext({ reducedMotion });
  started.push({ stop: () => contextB.close() });
  const pageB = await contextB.newPage();
  const { app: a } = await startApp(pageA);
  const url = await kernelUrl(a, pageA);
  await importTinyWhisper(url);
  await pageA.reload();
  await untilModelResident(url);
  const port = await freePort();
  expect((await a.invokeAs(pageA, 'main', 'remote_compute_set_server_config', { listenAddress: '127.0.0.1', port })).err).toBeUndefined();
  await openAdvanced(pageA);
  await pageA.getByRole('switch', { name: 'Host as server' }).click();
  await pageA.getByRole('alertdialog', { name: 'Listen on your network?' }).getByRole('button', { name: 'Keep on this computer only' }).click();
  const serverCard = pageA.getByRole('region', { name: 'Server', exact: true });
  await expect(serverCard.getByLabel('Port')).toHaveValue(String(port));

  const pulse = await PulseServer.start();
  started.push(pulse);
  const traffic = recordIpc(pageB);
  const { app: b, keyring: keyringB } = await startApp(pageB, pulse.env);
  expect((await b.invokeAs(pageB, 'main', 'remote_compute_set_role', { role: 'client' })).err).toBeUndefined();
  await pageB.reload();
  // A's server kernel starts in the background of the switch (and loads its model): B asks to
  // pair once it answers, or the request finds nothing listening.
  await expect.poll(async () => (await a.invokeAs(pageA, 'main', 'remote_server_pairing_state')).err).toBeUndefined();
  await pairByKeyboard(pageA, a, serverCard, pageB, port, english);

  // A file run on B goes to A's kernel (B has no model of its own); the transcript lands in B's own history.
  const work = mkdtempSync(join(tmpdir(), 'vestral-ui-work-'));
  started.push({ stop: async () => rmSync(work, { recursive: true, force: true }) });
  const source = join(work, 'digits.wav');
  copyFileSync(join(TINY_WHISPER, 'samples', 's1_digits.wav'), source);
  const urlB = await kernelUrl(b, pageB);
  expect(await kernelHistoryIds(urlB)).toEqual([]);
  await pageB.getByRole('button', { name: 'Transcribe', exact: true }).click();
  await b.control(pageB, { op: 'dialog_answer', answer: [source] });
  await pageB.getByRole('button', { name: 'Drop an audio or video file here' }).click();
  await pageB.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(pageB.getByRole('heading', { name: 'Transcript' })).toBeVisible({ timeout: 60_000 });
  await expect(pageB.locator('.transcript-text').first()).toHaveText('6 6 8 4 8 3');
  await expect.poll(() => kernelHistoryIds(urlB)).toHaveLength(1);

  // Live captions on B run on A through the application's socket, not a kernel socket of the page.
  await pageB.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = pageB.locator('.live-page');
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await pulse.play(join(TINY_WHISPER, 'samples', 's1_digits.wav'));
  await expect(live.locator('.live-text')).toContainText(/\d/, { timeout: 30_000 });
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
  expect(callsOf(traffic, 'remote_compute_realtime_open')).toHaveLength(1);
  expect(traffic.events.filter((e) => e.event === 'vestral://remote-realtime/message').length).toBeGreaterThan(0);
  expect(traffic.realtime).toEqual([]);

  // The pairing token lives in B's keyring only: not in its settings file, storage or log.
  const [token] = keyringB.secrets('dev.vestral.desktop.remote-compute');
  expect(token).toMatch(/^vstr_/);
  expect(JSON.stringify(b.localSettings())).not.toContain(token);
  expect(b.log()).not.toContain(token);
  expect(await pageB.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain(token);

  // A's operator card lists what B ran on it, newest first, and clears it.
  await pageA.getByRole('button', { name: 'Models', exact: true }).click();
  const operator = pageA.locator('.operator-runtime-card');
  await expect(operator.getByRole('listitem')).toHaveText(['realtime', 'transcription']);
  await operator.getByRole('button', { name: 'Clear run log' }).click();
  await expect(operator.getByText('No recent runs.')).toBeVisible();
  await expect(operator.getByRole('listitem')).toHaveCount(0);

  // In Chinese, a third instance C pairs with A the same way; then C's client card and A's
  // devices dialog with both its devices.
  expect((await a.invokeAs(pageA, 'main', 'desktop_local_settings_set', { key: 'vestral-locale', value: 'zh-CN' })).err).toBeUndefined();
  await pageA.reload();
  await expect(pageA.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await pageA.getByRole('button', { name: zhCN['nav.settings'], exact: true }).click();
  await pageA.locator('.settings-advanced-toggle').click();
  const serverCardZh = pageA.getByRole('region', { name: zhCN['settings.cardServer'], exact: true });
  const contextC = await browser.newContext({ reducedMotion });
  started.push({ stop: () => contextC.close() });
  const pageC = await contextC.newPage();
  await pageC.addInitScript(() => localStorage.setItem('vestral-locale', 'zh-CN'));
  const { app: c } = await startApp(pageC);
  expect((await c.invokeAs(pageC, 'main', 'remote_compute_set_role', { role: 'client' })).err).toBeUndefined();
  await pageC.reload();
  await expect(pageC.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await pairByKeyboard(pageA, a, serverCardZh, pageC, port, chinese);
  await audit(pageC, 'client card zh-CN');
  await serverCardZh.getByRole('button', { name: zhCN['settings.manage'] }).click();
  const dialogZh = pageA.getByRole('dialog', { name: zhCN['settings.devicesModalTitle'] });
  await expect(dialogZh.locator('.remote-device')).toHaveCount(2);
  await audit(pageA, 'paired devices dialog zh-CN');
});
