import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';
import { audit } from '../support/audit';
import { tab } from '../support/keyboard';

let app: TestApp;
test.beforeEach(async () => {
  app = await TestApp.start();
});
test.afterEach(async () => {
  await app.stop();
});

for (const locale of ['en', 'zh-CN']) {
  test(`the frame and its dialogs pass the audit in ${locale}`, async ({ page }) => {
    test.slow(); // several full audits: a busy machine takes well over the usual minute
    await page.addInitScript((l) => localStorage.setItem('vestral-locale', l), locale);
    await page.goto(app.url('main'));
    await expect(page.locator('html')).toHaveAttribute('lang', locale);
    await expect(page.locator('.titlebar .daemon')).not.toHaveText(/Starting|启动/, { timeout: 30_000 });
    await audit(page, 'frame');
    await page.locator('.cap-chip').click();
    await expect(page.locator('.menu')).toBeVisible();
    await audit(page, 'model settings panel');
    await page.keyboard.press('Escape');

    await page.locator('.nav-item').last().click();
    await page.getByRole('button', { name: locale === 'en' ? 'Advanced settings' : /高级/ }).click();
    await expect(page.locator('.advanced-panel')).toBeVisible();
    await audit(page, 'settings');
    await page.locator('.advanced-panel .settings-card').last().locator('.btn').last().click();
    // The licences document is almost 3 MB: it takes seconds to arrive and render on a busy machine.
    await expect(page.locator('.doc-viewer pre')).toBeVisible({ timeout: 30_000 });
    await audit(page, 'document viewer', undefined, '.doc-viewer pre');
    await page.keyboard.press('Escape');

    await page.keyboard.press('Control+Shift+T');
    await expect(page.locator('.twk-panel')).toBeVisible();
    await audit(page, 'tweaks panel');
    await page.locator('.twk-x').click();
    await expect(page.locator('.twk-fab')).toBeVisible();
    await audit(page, 'tweaks button');

    await app.control(page, { op: 'close_main' });
    await expect(page.getByRole('dialog')).toBeVisible();
    await audit(page, 'close prompt');
  });
}

test('a keyboard-only walk switches every screen and opens and closes the dialogs and menus', async ({ page }) => {
  await page.goto(app.url('main'));
  const items = page.locator('.nav-item');
  await expect(items).toHaveCount(6);
  await tab(page);
  // Tab order follows the page: the title bar first, then the navigation.
  for (let i = 0; i < 20 && !(await items.first().evaluate((el) => el === document.activeElement)); i++) await tab(page);
  for (let i = 0; i < 6; i++) {
    await expect(items.nth(i)).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(items.nth(i)).toHaveAttribute('aria-current', 'page');
    await tab(page);
  }
  const before = await page.evaluate(() => document.activeElement?.outerHTML);
  await app.control(page, { op: 'close_main' });
  const dialog = page.getByRole('dialog');
  await expect(dialog).toBeVisible();
  await expect(dialog.getByRole('button').first()).toBeFocused();
  await tab(page);
  await tab(page);
  await expect(dialog.getByRole('button').first()).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
  expect(await page.evaluate(() => document.activeElement?.outerHTML)).toBe(before);
  expect(await page.locator('[tabindex]:not([tabindex="-1"]):not([tabindex="0"])').count()).toBe(0);

  // The model settings menu opens from its trigger and gives the focus back on Escape.
  const chip = page.locator('.cap-chip');
  await chip.focus();
  await page.keyboard.press('Enter');
  await expect(page.locator('.menu')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.locator('.menu')).toBeHidden();
  await expect(chip).toBeFocused();

  // The document viewer from the settings screen, by keyboard alone.
  await page.locator('.settings-advanced-toggle').focus();
  await page.keyboard.press('Enter');
  const docs = page.locator('.advanced-panel .settings-card').last().locator('.btn').last();
  await docs.focus();
  await page.keyboard.press('Enter');
  const viewer = page.getByRole('dialog');
  await expect(viewer).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(viewer).toBeHidden();
  await expect(docs).toBeFocused();

  // The tweaks panel: on with its shortcut, closed with its own button, off again.
  await page.keyboard.press('Control+Shift+T');
  const close = page.locator('.twk-x');
  await close.focus();
  await page.keyboard.press('Enter');
  await expect(page.locator('.twk-fab')).toBeVisible();
  await page.keyboard.press('Control+Shift+T');
  await expect(page.locator('.twk-fab, .twk-panel')).toHaveCount(0);
});
