import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';
import { payloadsOf, recordCommands } from '../support/bridgeCommands';

let app: TestApp;
test.beforeEach(async () => {
  app = await TestApp.start();
});
test.afterEach(async () => {
  await app.stop();
});

// The contexts made here ask for the project's reduced motion by name: they do not take it by themselves.
for (const [language, expected] of [
  ['zh-TW', 'zh-CN'],
  ['en-GB', 'en'],
  ['fr', 'en'],
] as const) {
  test(`with nothing stored a ${language} web view starts in ${expected}`, async ({ browser, reducedMotion }) => {
    const context = await browser.newContext({ locale: language, reducedMotion });
    const page = await context.newPage();
    await page.goto(app.url('main'));
    await expect(page.locator('html')).toHaveAttribute('lang', expected);
    await expect.poll(() => app.localSettings()?.['vestral-locale']).toBe(expected);
    await context.close();
  });
}

test('a locale change in the main window reaches the overlays, the settings file and the tray', async ({ browser, reducedMotion }) => {
  const context = await browser.newContext({ locale: 'en-US', reducedMotion });
  const main = await context.newPage();
  await main.goto(app.url('main'));
  const live = await context.newPage();
  await live.goto(app.url('live-overlay'));
  const dictation = await context.newPage();
  await dictation.goto(app.url('dictation-overlay'));
  await expect(dictation.locator('.dict-bubble')).toHaveText('Listening...');

  await main.getByRole('button', { name: 'Settings', exact: true }).click();
  await main.locator('#app-language').selectOption('zh-CN');
  for (const overlay of [live, dictation]) await expect(overlay.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await expect(dictation.locator('.dict-bubble')).toHaveText('正在聆听…');
  await expect.poll(() => app.localSettings()?.['vestral-locale']).toBe('zh-CN');
  await expect
    .poll(async () => JSON.stringify(await app.control(main, { op: 'tray' })))
    .toContain('退出 Vestral');
  await context.close();
});

test('the overlays follow the main window between light and dark, ask for the theme when they open, and are inset cards without material', async ({ browser, reducedMotion }) => {
  const context = await browser.newContext({ colorScheme: 'light', reducedMotion });
  const main = await context.newPage();
  await main.goto(app.url('main'));
  await expect(main.locator('.app-root')).not.toHaveClass(/\bdark\b/);
  // Opened after the main window: each overlay asks, and the answer is the light theme.
  const overlays: Page[] = [];
  for (const label of ['live-overlay', 'dictation-overlay'] as const) {
    const overlay = await context.newPage();
    const asked = recordCommands(overlay);
    await overlay.goto(app.url(label));
    await expect(overlay.locator('html')).toHaveClass(/\boverlay-light\b/);
    await expect(overlay.locator('html')).toHaveClass(/\boverlay-win\b/);
    // The shell has no material here: asked at mount and once more, the answer keeps the card look.
    await expect.poll(() => payloadsOf(asked, 'desktop_overlay_material_active').length).toBe(2);
    await expect(overlay.locator('html')).not.toHaveClass(/\boverlay-acrylic\b/);
    overlays.push(overlay);
  }
  const [live, dictation] = overlays as [Page, Page];
  // The live panel is drawn only while the main window floats it. Clicks wait on the page's
  // animation frames, which a page behind others gets seldom.
  await main.bringToFront();
  await main.getByRole('button', { name: 'Live Captions', exact: true }).click();
  await main.locator('.live-page').getByRole('button', { name: 'Float' }).click();
  const cards = [
    { card: live.locator('.float-win'), radius: '18px' },
    { card: dictation.locator('.dict-bubble'), radius: '23px' },
  ];
  for (const { card, radius } of cards) {
    await expect(card).toHaveCSS('border-radius', radius);
    expect(await card.boundingBox()).toMatchObject({ x: 11, y: 11 });
  }
  const lookOf = (dark: boolean) => (dark ? /^rgba\(28, 28, 30/ : /^rgba\(255, 255, 255/);
  const expectLook = async (dark: boolean) => {
    for (const overlay of overlays) await expect(overlay.locator('html')).toHaveClass(dark ? /\boverlay-dark\b/ : /\boverlay-light\b/);
    for (const { card } of cards) await expect(card).toHaveCSS('background-color', lookOf(dark));
  };
  await expectLook(false);

  await main.emulateMedia({ colorScheme: 'dark' });
  await expect(main.locator('.app-root')).toHaveClass(/\bdark\b/);
  await expectLook(true);
  // The theme chosen in Settings wins over the system's, both ways.
  await main.getByRole('button', { name: 'Settings', exact: true }).click();
  const appearance = main.getByRole('radiogroup', { name: 'Appearance' });
  await appearance.getByRole('radio', { name: 'Light' }).click();
  await expect(main.locator('.app-root')).not.toHaveClass(/\bdark\b/);
  await expectLook(false);
  await main.emulateMedia({ colorScheme: 'light' });
  await appearance.getByRole('radio', { name: 'Dark' }).click();
  await expect(main.locator('.app-root')).toHaveClass(/\bdark\b/);
  await expectLook(true);
  await context.close();
});
