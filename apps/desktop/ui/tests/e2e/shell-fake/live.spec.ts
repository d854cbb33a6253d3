import { expect, test, type Page } from '@playwright/test';
import { audit } from '../support/audit';
import { tab } from '../support/keyboard';
import { fakeMessageHandler, servePages } from '../support/pages';
import { openStore } from '../support/store';

// The Live Captions page and both overlay views on the scripted shell: the audit in both
// locales, and a keyboard walk through the page's controls.
let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: unknown }[] }).__calls);
const deliver = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__vestralEvent!(e as string, JSON.stringify(p)), [event, payload] as const);

const FLOAT = {
  visible: true,
  active: true,
  diarize: true,
  baseIndex: 0,
  tokens: [
    { t: 'hello', s: 0 },
    { t: 'there', s: 0 },
    { t: '你', s: 1 },
    { t: '好', s: 1 },
  ],
  liveCount: 1,
  tags: ['Ann', 'Bo'],
  epoch: 0,
  derivedText: 'hola',
};

for (const locale of ['en', 'zh-CN'] as const) {
  test(`Live Captions and the overlays pass the audit in ${locale}`, async ({ page, context }) => {
    await openStore(page, pages.origin, locale);
    await page.getByRole('button', { name: locale === 'en' ? 'Live Captions' : '实时字幕', exact: true }).click();
    await expect(page.locator('.live-page .live-placeholder')).toBeVisible();
    await audit(page, 'live captions', '.live-page');

    const overlay = await context.newPage();
    await overlay.addInitScript(fakeMessageHandler, { 'plugin:event|listen': 1 });
    await overlay.addInitScript((l) => localStorage.setItem('vestral-locale', l), locale);
    await overlay.goto(`${pages.origin}/index.overlay.html?overlay=live`);
    await expect.poll(async () => (await calls(overlay)).map((c) => c.cmd)).toContain('plugin:event|listen');
    await deliver(overlay, 'vestral://live/float', FLOAT);
    await expect(overlay.locator('.float-track.source .float-spk-tag')).toHaveText(['Ann', 'Bo']);
    await expect(overlay.locator('.float-track.derived')).toHaveText('hola');
    await audit(overlay, 'live overlay');

    await overlay.goto(`${pages.origin}/index.overlay.html?overlay=dictation`);
    await expect(overlay.locator('.dict-bubble')).toBeVisible();
    await audit(overlay, 'dictation overlay');
  });
}

test('a keyboard walk through Live Captions switches the source and opens the floating window', async ({ page }) => {
  await openStore(page, pages.origin, 'en');
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const source = page.locator('.live-controls [role="radio"]');
  await source.first().focus();
  await page.keyboard.press('ArrowRight');
  await expect(page.locator('.live-placeholder')).toContainText('play any system audio');
  await tab(page);
  await expect(page.getByRole('switch', { name: 'Translate' })).toBeFocused();
  await tab(page);
  await expect(page.getByRole('button', { name: 'Float' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Float' })).toHaveAttribute('aria-pressed', 'true');
  await expect.poll(async () => (await calls(page)).filter((c) => c.cmd === 'live_overlay_set_visible').map((c) => c.args)).toEqual([{ visible: false }, { visible: true }]);
  await tab(page);
  await expect(page.getByRole('button', { name: 'Start Captions' })).toBeFocused();
  // The floating window's own close reaches the main window and turns the switch off.
  await deliver(page, 'vestral://live/float-close', {});
  await expect(page.getByRole('button', { name: 'Float' })).toHaveAttribute('aria-pressed', 'false');
});
