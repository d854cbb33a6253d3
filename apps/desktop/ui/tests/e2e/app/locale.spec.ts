import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp;
test.beforeEach(async () => {
  app = await TestApp.start();
});
test.afterEach(async () => {
  await app.stop();
});

for (const [language, expected] of [
  ['zh-TW', 'zh-CN'],
  ['en-GB', 'en'],
  ['fr', 'en'],
] as const) {
  test(`with nothing stored a ${language} web view starts in ${expected}`, async ({ browser }) => {
    const context = await browser.newContext({ locale: language });
    const page = await context.newPage();
    await page.goto(app.url('main'));
    await expect(page.locator('html')).toHaveAttribute('lang', expected);
    await expect.poll(() => app.localSettings()?.['vestral-locale']).toBe(expected);
    await context.close();
  });
}

test('a locale change in the main window reaches the overlays, the settings file and the tray', async ({ browser }) => {
  const context = await browser.newContext({ locale: 'en-US' });
  const main = await context.newPage();
  await main.goto(app.url('main'));
  const live = await context.newPage();
  await live.goto(app.url('live-overlay'));
  const dictation = await context.newPage();
  await dictation.goto(app.url('dictation-overlay'));
  await expect(dictation.locator('.dict-bubble')).toHaveText('Listening...');

  await main.getByRole('button', { name: 'Settings', exact: true }).click();
  await main.locator('select').selectOption('zh-CN');
  for (const overlay of [live, dictation]) await expect(overlay.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await expect(dictation.locator('.dict-bubble')).toHaveText('正在聆听…');
  await expect.poll(() => app.localSettings()?.['vestral-locale']).toBe('zh-CN');
  await expect
    .poll(async () => JSON.stringify(await app.control(main, { op: 'tray' })))
    .toContain('退出 Vestral');
  await context.close();
});

test('the overlays follow the main window between light and dark, and ask for the theme when they open', async ({ browser }) => {
  const context = await browser.newContext({ colorScheme: 'light' });
  const main = await context.newPage();
  await main.goto(app.url('main'));
  await expect(main.locator('.app-root')).not.toHaveClass(/\bdark\b/);
  // Opened after the main window: each overlay asks, and the answer is the light theme.
  const overlays = [];
  for (const label of ['live-overlay', 'dictation-overlay'] as const) {
    const overlay = await context.newPage();
    await overlay.goto(app.url(label));
    await expect(overlay.locator('html')).toHaveClass(/\boverlay-light\b/);
    await expect(overlay.locator('html')).toHaveClass(/\boverlay-win\b/);
    overlays.push(overlay);
  }
  await main.emulateMedia({ colorScheme: 'dark' });
  await expect(main.locator('.app-root')).toHaveClass(/\bdark\b/);
  for (const overlay of overlays) await expect(overlay.locator('html')).toHaveClass(/\boverlay-dark\b/);
  await context.close();
});
