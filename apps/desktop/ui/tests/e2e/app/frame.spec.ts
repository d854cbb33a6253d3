import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp | undefined;
test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

const pill = (page: Page) => page.locator('.titlebar .daemon');
const current = (page: Page) => page.locator('.nav-item.active');

test('first run seeds the settings file from local storage; the next load restores from the file', async ({ context }) => {
  app = await TestApp.start();
  const seeded = { 'vestral.dictation.paste': 'type', 'vestral.updates.channel': 'preview', 'vestral.tweaks': '{}' };
  // Values an older installation left in local storage, present before the first load.
  await context.addInitScript((values) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
  }, seeded);
  const page = await context.newPage();
  await page.goto(app.url('main'));
  await expect.poll(() => app!.log()).toContain('stage: frontend stage=first_screen_ready');
  await expect.poll(() => app!.localSettings()).toMatchObject({ 'vestral.dictation.paste': 'type', 'vestral.updates.channel': 'preview' });
  expect(app.localSettings()).not.toHaveProperty('vestral.tweaks');

  const file = join(app.home, 'desktop-local-settings.json');
  writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), 'vestral.dictation.paste': 'clipboard', 'vestral.updates.channel': undefined }));
  await page.reload();
  await page.waitForSelector('.nav-item');
  expect(
    await page.evaluate(() => ['vestral.dictation.paste', 'vestral.updates.channel', 'vestral.tweaks'].map((k) => localStorage.getItem(k))),
  ).toEqual(['clipboard', null, '{}']);
});

test('the pill follows the real kernel through a crash to its next process', async ({ page }) => {
  app = await TestApp.start();
  await page.clock.install();
  await page.goto(app.url('main'));
  await expect(pill(page)).toHaveText('No model', { timeout: 30_000 });
  // Every text the pill shows from here on: a busy machine may show Starting… only briefly.
  await pill(page).evaluate((el) => {
    const seen: string[] = [];
    (window as unknown as { pillTexts: string[] }).pillTexts = seen;
    new MutationObserver(() => seen.push(el.textContent ?? '')).observe(el, { childList: true, characterData: true, subtree: true });
  });
  const before = (await app.invokeAs(page, 'main', 'daemon_endpoint')).ok as { pid: number };
  process.kill(before.pid, 'SIGKILL');
  // A gap in the page's clock is how a wake looks to it; the wake revives the kernel.
  await page.clock.fastForward('00:40');
  await expect.poll(() => page.evaluate(() => (window as unknown as { pillTexts: string[] }).pillTexts)).toContain('Starting…');
  await expect(pill(page)).toHaveText('No model', { timeout: 30_000 });
  const after = (await app.invokeAs(page, 'main', 'daemon_endpoint')).ok as { pid: number };
  expect(after.pid).not.toBe(before.pid);
});

test('a kernel that dies while starting shows Stopped with a clean summary, its log folder and Retry', async ({ page }) => {
  test.slow(); // two rounds of launches that fail: a busy machine takes most of the usual minute for one
  const record = join(test.info().outputDir, 'launches.txt');
  mkdirSync(test.info().outputDir, { recursive: true });
  app = await TestApp.start({
    VESTRAL_DESKTOP_SIDECAR: process.env.VESTRAL_FAKE_KERNEL!,
    FAKE_KERNEL_MODE: 'exit-during-start',
    FAKE_KERNEL_RECORD: record,
  });
  await page.goto(app.url('main'));
  await expect(pill(page)).toHaveText('Stopped', { timeout: 45_000 });
  await pill(page).click();
  const summary = page.locator('.daemon-panel-error');
  await expect(summary).toBeVisible();
  const text = (await summary.textContent())!;
  expect(text.length).toBeLessThanOrEqual(220);
  for (const secret of ['sk-live-abcdef123456', 'supersecret123']) expect(text).not.toContain(secret);

  await page.getByRole('button', { name: 'Open daemon.log' }).click();
  await expect.poll(async () => JSON.stringify(await app!.control(page, { op: 'opened' }))).toContain(app!.home);

  const launches = readFileSync(record, 'utf8').split('\n').filter(Boolean).length;
  await page.getByRole('button', { name: 'Retry' }).click();
  await expect.poll(() => readFileSync(record, 'utf8').split('\n').filter(Boolean).length, { timeout: 45_000 }).toBeGreaterThan(launches);
  await expect(pill(page)).toHaveText('Stopped', { timeout: 45_000 });
});

for (const mode of ['wrong-pid', 'wrong-token']) {
  test(`a kernel answering as another instance (${mode}) is never adopted`, async ({ page }) => {
    test.slow(); // the readiness limit runs out on every launch before Stopped
    // The stand-in answers within milliseconds, so a readiness limit of 8 s still sees its answers.
    app = await TestApp.start({ VESTRAL_DESKTOP_SIDECAR: process.env.VESTRAL_FAKE_KERNEL!, FAKE_KERNEL_MODE: mode, VESTRAL_TEST_KERNEL_READY_TIMEOUT_MS: '8000' });
    await page.goto(app.url('main'));
    await expect(pill(page)).toHaveText('Stopped', { timeout: 120_000 });
  });
}

test('shortcuts, navigation requests, drops, pasted files and buffered deep links', async ({ page }) => {
  app = await TestApp.start();
  const files = ['one.wav', 'two.wav', 'three.wav'].map((name) => {
    const path = join(app!.home, name);
    writeFileSync(path, 'RIFF');
    return path;
  });
  await page.goto(app.url('live-overlay'));
  await app.control(page, { op: 'deep_link', urls: ['vestral://install?model=org/model:q4'] });
  await page.goto(app.url('main'));
  await expect(current(page)).toHaveText('Transcribe');
  for (const [keys, expected] of [
    ['Control+2', 'Dictation'],
    ['Control+6', 'Settings'],
    ['Control+7', 'Settings'],
    ['Control+Shift+1', 'Settings'],
    ['Control+5', 'History'],
  ]) {
    await page.keyboard.press(keys!);
    await expect(current(page)).toHaveText(expected!);
  }
  await expect(page.locator('[data-screen="dictate"] .dct-hero')).toBeAttached();

  await app.control(page, { op: 'drop', label: 'main', paths: files });
  await expect(current(page)).toHaveText('Transcribe');
  await expect(page.locator('.transcribe-file-name')).toHaveText('one.wav');

  await app.control(page, { op: 'clipboard_files', paths: [join(app.home, 'missing.wav'), files[2]] });
  await page.keyboard.press('Control+5');
  // The user's paste key, as the native shell sees it before the page does.
  await app.control(page, { op: 'paste_press', label: 'main' });
  await page.keyboard.press('Control+v');
  await expect(current(page)).toHaveText('Transcribe');
  await expect(page.locator('.transcribe-file-name')).toHaveText('three.wav');

  await app.control(page, { op: 'emit', label: 'main', event: 'vestral://navigate', payload: 'hotwords' });
  await app.control(page, { op: 'emit', label: 'main', event: 'vestral://navigate', payload: 'models' });
  await expect(current(page)).toHaveText('Models');

  // The page took the buffered link: nothing is left for another taker.
  expect(await app.invokeAs(page, 'main', 'take_pending_deep_link')).toEqual({ ok: [] });
});

test('closing with nothing stored asks; Escape hides, a choice is stored', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.nav-item').first()).toBeVisible();
  await app.control(page, { op: 'close_main' });
  const prompt = page.getByRole('dialog', { name: 'Before you close Vestral' });
  await expect(prompt).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(prompt).toBeHidden();
  await expect.poll(async () => JSON.stringify(await app!.control(page, { op: 'windows' }))).toContain('hide main');
  const stored = join(app.home, 'close-behavior');
  expect(existsSync(stored)).toBe(false);
  // The shell writes the choice after the click returns: a missing file is not yet an answer.
  const storedChoice = () => (existsSync(stored) ? readFileSync(stored, 'utf8').trim() : '');

  await app.control(page, { op: 'close_main' });
  await prompt.getByRole('button', { name: /Minimize to tray/ }).click();
  await expect.poll(storedChoice).toBe('minimize');

  // The settings row shows the stored choice and changes it.
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const row = page.getByRole('radiogroup', { name: 'When closing the window' });
  await expect(row.getByRole('radio', { name: 'Minimize to tray' })).toHaveAttribute('aria-checked', 'true');
  await row.getByRole('radio', { name: 'Exit' }).click();
  await expect.poll(storedChoice).toBe('exit');
});

test('the acknowledgements viewer shows the shipped document and reveals it', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await page.getByRole('button', { name: 'View Acknowledgments' }).click();
  const viewer = page.getByRole('dialog', { name: 'Acknowledgments' });
  const shipped = readFileSync(join(process.env.VESTRAL_DESKTOP_TEST_BRIDGE!, '../../share/vestral/ACKNOWLEDGMENTS.md'), 'utf8');
  await expect(viewer.locator('pre')).toBeVisible();
  expect(await viewer.locator('pre').textContent()).toBe(shipped);
  await viewer.getByRole('button', { name: 'Show in File Manager' }).click();
  await expect.poll(async () => JSON.stringify(await app!.control(page, { op: 'opened' }))).toContain('ACKNOWLEDGMENTS.md');
  await page.keyboard.press('Escape');
  await expect(viewer).toBeHidden();
});
