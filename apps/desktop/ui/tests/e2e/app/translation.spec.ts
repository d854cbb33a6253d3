import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp | undefined;

test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

test('the translation service and target chosen in Settings reach the local settings file and hold after a reload', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const service = page.getByRole('combobox', { name: 'Translation service' });
  const target = page.getByRole('combobox', { name: 'Target language' });
  await expect(service).toHaveValue('microsoft-free-translate');
  await expect(page.getByText(/Uses Microsoft online translation/)).toBeVisible();

  await service.selectOption({ label: 'Google Translate' });
  await expect(page.getByText(/Uses Google online translation/)).toBeVisible();
  await expect(target).toHaveValue('zh-CN');
  await target.selectOption({ label: 'German' });

  await expect.poll(() => app!.localSettings()?.['vestral.textTransform.defaultProfile']).toBe('google-free-translate');
  await expect
    .poll(() => (JSON.parse(app!.localSettings()?.['vestral.textTransform.profiles'] ?? '[]') as { id: string; targetLanguage: string }[]).map((p) => [p.id, p.targetLanguage]))
    .toEqual([
      ['microsoft-free-translate', 'de'],
      ['google-free-translate', 'de'],
      ['apple-system-translate', 'zh-Hans'],
    ]);

  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(service).toHaveValue('google-free-translate');
  await expect(target).toHaveValue('de');
  await expect(service.locator('option')).toHaveText(['Microsoft Translator', 'Google Translate']);

  // By keyboard alone: Tab moves from the service to the target, arrow keys choose.
  await service.focus();
  await page.keyboard.press('ArrowUp');
  await expect(service).toHaveValue('microsoft-free-translate');
  await page.keyboard.press('Tab');
  await expect(target).toBeFocused();
  await expect.poll(() => app!.localSettings()?.['vestral.textTransform.defaultProfile']).toBe('microsoft-free-translate');
});
