import { expect, test } from '@playwright/test';
import { fakeMessageHandler, servePages } from '../support/pages';

let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

const calls = (page: import('@playwright/test').Page) =>
  page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: unknown }[] }).__calls);

test('the main window loads its stored settings before it renders, then signals its first screen', async ({ page }) => {
  await page.addInitScript(fakeMessageHandler, {
    desktop_local_settings_load: { 'vestral-locale': 'zh-CN' },
    'plugin:event|listen': 1,
  });
  await page.goto(`${pages.origin}/`);
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await expect(page.locator('.app-root')).toContainText('语音留在本机');
  await expect.poll(async () => (await calls(page)).map((c) => c.cmd)).toEqual(
    expect.arrayContaining(['desktop_show_main_window_ready', 'desktop_tray_sync']),
  );
  const all = await calls(page);
  const at = (cmd: string) => all.findIndex((c) => c.cmd === cmd);
  expect(at('desktop_local_settings_load')).toBe(0);
  expect(at('desktop_log_stage')).toBeLessThan(at('desktop_show_main_window_ready'));
  expect(at('desktop_local_settings_set')).toBeLessThan(at('desktop_tray_sync'));
  expect(all[at('desktop_log_stage')]!.args).toEqual({ component: 'frontend', stage: 'first_screen_ready' });
  expect(all[at('desktop_local_settings_set')]!.args).toEqual({ key: 'vestral-locale', value: 'zh-CN' });
});

test('an overlay page draws its view and follows the stored locale without a settings sync', async ({ page }) => {
  await page.addInitScript(fakeMessageHandler, {});
  await page.addInitScript(() => localStorage.setItem('vestral-locale', 'en'));
  await page.goto(`${pages.origin}/index.overlay.html?overlay=dictation`);
  await expect(page.locator('.overlay-root .dict-bubble')).toHaveText('Listening...');
  await expect.poll(async () => (await calls(page)).map((c) => c.cmd)).toContain('desktop_tray_sync');
  const all = await calls(page);
  expect(all.map((c) => c.cmd)).not.toContain('desktop_local_settings_load');
  expect(all).toContainEqual({ cmd: 'desktop_log_stage', args: { component: 'frontend', stage: 'dictation_overlay_ready' } });
});
