import { expect, test } from '@playwright/test';
import { en } from '../../../src/shared/i18n/en';
import { zhCN } from '../../../src/shared/i18n/zh-CN';
import { TestApp } from '../support/app';
import { tab } from '../support/keyboard';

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
});

const targetOf = (id: string) =>
  (JSON.parse(app!.localSettings()?.['vestral.textTransform.profiles'] ?? '[]') as { id: string; targetLanguage: string }[]).find((p) => p.id === id)
    ?.targetLanguage;

for (const { locale, t } of [
  { locale: 'en', t: en },
  { locale: 'zh-CN', t: zhCN },
]) {
  test(`the translation card works by keyboard alone in ${locale}: arrow keys choose, Tab moves from the service to the target`, async ({ page }) => {
    app = await TestApp.start();
    await page.addInitScript((l) => localStorage.setItem('vestral-locale', l), locale);
    await page.goto(app.url('main'));
    await expect(page.locator('html')).toHaveAttribute('lang', locale);
    await page.getByRole('button', { name: t['nav.settings'], exact: true }).click();
    const card = page.getByRole('region', { name: t['textTransform.settingsTitle'] });
    const service = card.getByRole('combobox', { name: t['textTransform.advancedTitle'] });
    const target = card.getByRole('combobox', { name: t['textTransform.targetLanguage'] });
    await expect(service).toHaveValue('microsoft-free-translate');

    await service.focus();
    await page.keyboard.press('ArrowDown');
    await expect(service).toHaveValue('google-free-translate');
    await expect.poll(() => app!.localSettings()?.['vestral.textTransform.defaultProfile']).toBe('google-free-translate');
    await tab(page);
    await expect(target).toBeFocused();
    const before = await target.inputValue();
    await page.keyboard.press('ArrowDown');
    await expect(target).not.toHaveValue(before);
    const chosen = await target.inputValue();
    await expect.poll(() => targetOf('google-free-translate')).toBe(chosen);
  });
}
