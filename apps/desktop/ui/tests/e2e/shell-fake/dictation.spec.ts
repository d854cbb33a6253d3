import { expect, test } from '@playwright/test';
import { audit } from '../support/audit';
import { tab } from '../support/keyboard';
import { servePages } from '../support/pages';
import { openStore } from '../support/store';

// The Dictation page and the onboarding on the scripted shell: the audit in both locales, and
// keyboard walks through the page's settings and the onboarding steps.
let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

const TEXT = {
  en: { nav: 'Dictation', settings: 'Dictation settings', change: 'Change', ptt: 'Push to talk', translate: 'Translate dictation' },
  'zh-CN': { nav: '听写', settings: '听写设置', change: '更改', ptt: '按住说话', translate: '翻译听写内容' },
} as const;

for (const locale of ['en', 'zh-CN'] as const) {
  test(`the Dictation page and its settings pass the audit in ${locale}`, async ({ page }) => {
    const text = TEXT[locale];
    await openStore(page, pages.origin, locale);
    await page.getByRole('button', { name: text.nav, exact: true }).click();
    await expect(page.locator('[data-screen="dictate"] .dct-hero')).toBeVisible();
    await audit(page, 'dictation page', '[data-screen="dictate"]');
    await page.getByRole('button', { name: text.settings }).click();
    await page.getByRole('switch', { name: text.translate }).click();
    await expect(page.getByRole('switch', { name: text.translate })).toHaveAttribute('aria-checked', 'true');
    await audit(page, 'dictation settings', '[data-screen="dictate"]');
    // An open menu of the processing card.
    await page.locator('[data-screen="dictate"] .settings-card').last().locator('button[aria-haspopup]').first().click();
    await expect(page.getByRole('menu')).toBeVisible();
    await audit(page, 'dictation settings menu');
  });
}

for (const locale of ['en', 'zh-CN'] as const) {
  test(`a keyboard walk in ${locale} opens the settings and reaches every control in order, each named`, async ({ page }) => {
    const text = TEXT[locale];
    await openStore(page, pages.origin, locale);
    await page.getByRole('button', { name: text.nav, exact: true }).click();
    const toggle = page.getByRole('button', { name: text.settings });
    await toggle.focus();
    await page.keyboard.press('Enter');
    await expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await tab(page);
    await expect(page.getByRole('button', { name: text.change })).toBeFocused();
    await tab(page);
    await expect(page.getByRole('switch', { name: text.ptt })).toBeFocused();
    await tab(page);
    const translate = page.getByRole('switch', { name: text.translate });
    await expect(translate).toBeFocused();
    await page.keyboard.press('Space');
    await expect(translate).toHaveAttribute('aria-checked', 'true');
    expect(await page.evaluate(() => localStorage.getItem('vestral.textTransform.dictationProfile'))).toBe('microsoft-free-translate');
    // The remaining rows: the strip switch and the three menus, each reachable (and named, as every stop).
    const names: string[] = [];
    for (let i = 0; i < 4; i++) {
      await tab(page);
      names.push(await page.evaluate(() => document.activeElement?.getAttribute('role') ?? document.activeElement?.tagName ?? ''));
    }
    expect(names).toEqual(['switch', 'BUTTON', 'BUTTON', 'BUTTON']);
    // A menu opens from the keyboard and gives the focus back on Escape.
    await page.keyboard.press('Enter');
    await expect(page.getByRole('menu')).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('menu')).toBeHidden();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-haspopup'))).not.toBeNull();
    expect(await page.locator('[data-screen="dictate"] [tabindex]:not([tabindex="-1"]):not([tabindex="0"])').count()).toBe(0);
  });
}

const ONBOARDING = {
  en: { skipModel: 'Not now', tryStep: 'Step 2 of 2 · Try it', finish: 'Start using Vestral' },
  'zh-CN': { skipModel: '暂不', tryStep: '第 2 步，共 2 步 · 试一试', finish: '开始使用 Vestral' },
} as const;

for (const locale of ['en', 'zh-CN'] as const) {
  test(`the onboarding steps pass the audit and are walked by keyboard in ${locale}`, async ({ page }) => {
    const text = ONBOARDING[locale];
    const calls = () => page.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.map((c) => c.cmd));
    await openStore(page, pages.origin, locale, { desktop_onboarding_complete: false });
    const skipModel = page.getByRole('button', { name: text.skipModel, exact: true });
    await expect(skipModel).toBeVisible();
    await audit(page, 'onboarding model step');
    // Tab reaches the candidate, a key picks it, and Tab goes on to the way past this step.
    const cards = page.locator('.mvop-card');
    for (let i = 0; i < 12 && !(await cards.first().evaluate((el) => el === document.activeElement)); i++) await tab(page);
    await expect(cards.first()).toBeFocused();
    await page.keyboard.press('Space');
    await expect(cards.first()).toHaveAttribute('aria-pressed', 'true');
    for (let i = 0; i < 12 && !(await skipModel.evaluate((el) => el === document.activeElement)); i++) await tab(page);
    await expect(skipModel).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(page.getByText(text.tryStep)).toBeVisible();
    await audit(page, 'onboarding try step');
    // The practice chord held for a few words.
    await page.keyboard.down('Control');
    await page.keyboard.down('Meta');
    await page.waitForTimeout(1000);
    await page.keyboard.up('Meta');
    await page.keyboard.up('Control');
    const finish = page.getByRole('button', { name: text.finish });
    await expect(finish).toBeVisible();
    await audit(page, 'onboarding done');
    await finish.focus();
    await page.keyboard.press('Enter');
    await expect(page.locator('.nav-item').first()).toBeVisible();
    expect(await calls()).toContain('desktop_mark_onboarded');
  });
}
