import { expect, test, type Page } from '@playwright/test';
import { audit } from '../support/audit';
import { tab } from '../support/keyboard';
import { servePages } from '../support/pages';
import { openStore } from '../support/store';

// The store from a committed catalogue, before any kernel is adopted: the list is the
// catalogue's alone.
let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

const open = (page: Page, locale: 'en' | 'zh-CN', extra: Record<string, unknown> = {}) => openStore(page, pages.origin, locale, extra);

const cards = (page: Page, group: string) => page.getByRole('region', { name: group }).locator('.family-card');

// The column count the grid's width allows: 240-pixel columns with 14-pixel gaps, one to four.
const expectedColumns = (width: number) => Math.min(4, Math.max(1, Math.floor((width + 14) / 254)));

test('families group their siblings, the filter and search narrow them, and the masonry follows the width', async ({ page }) => {
  await page.setViewportSize({ width: 1500, height: 900 });
  await open(page, 'en');
  await page.getByRole('button', { name: 'Models', exact: true }).click();
  await expect(cards(page, 'ASR Models')).toHaveCount(4);
  // English interface: the filter starts on English; the Chinese-only punctuation family hides.
  await expect(page.getByRole('button', { name: 'Language', exact: true })).toHaveText(/English/);
  await expect(cards(page, 'ASR Models').first()).toContainText('Qwen3-ASR');
  await expect(page.locator('[data-family="whisper"]')).toContainText('2 sizes');
  await expect(page.locator('[data-family="punctuation"]')).toHaveCount(0);

  const grid = page.locator('.models-browse-groups');
  for (const width of [1500, 760]) {
    await page.setViewportSize({ width, height: 900 });
    const gridWidth = await grid.evaluate((el) => el.clientWidth);
    await expect(grid).toHaveAttribute('data-columns', String(expectedColumns(gridWidth)));
    await expect(page.getByRole('region', { name: 'ASR Models' }).locator('.masonry-column')).toHaveCount(expectedColumns(gridWidth));
  }

  // Whisper: the English base is a sibling of base, so two sizes; English-only is on by default.
  await page.locator('[data-family="whisper"]').click();
  const panel = page.getByTestId('family-panel');
  await expect(panel.getByRole('switch', { name: 'Optimized for English' })).toHaveAttribute('aria-checked', 'true');
  await expect(panel.getByRole('switch', { name: 'Optimized for Chinese' })).toHaveCount(0);
  await expect(panel).toContainText('Comfortable');
  await audit(page, 'family panel', '[data-testid="family-panel"]');
  // Escape in the size menu closes the menu alone; the next one closes the panel.
  await panel.getByRole('button', { name: /^Size:/ }).click();
  await expect(page.getByRole('menu', { name: 'Size' })).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('menu', { name: 'Size' })).toHaveCount(0);
  await expect(panel).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(panel).toHaveCount(0);

  // Chinese: the punctuation family shows, Qwen opens on its dialect sibling.
  await page.getByRole('button', { name: 'Language', exact: true }).click();
  await page.getByRole('menuitemradio', { name: 'Chinese' }).click();
  await expect(page.locator('[data-family="punctuation"]')).toHaveCount(1);
  await page.locator('[data-family="qwen"]').click();
  await expect(panel.getByRole('switch', { name: 'Optimized for Chinese' })).toHaveAttribute('aria-checked', 'true');
  await page.keyboard.press('Escape');

  await page.getByRole('searchbox', { name: 'Search models' }).fill('no such model');
  await expect(page.getByText('No models match this search.')).toBeVisible();
});

test('the version slider follows a drag and snaps to the nearest version the size has', async ({ page }) => {
  await open(page, 'en');
  await page.getByRole('button', { name: 'Models', exact: true }).click();
  await page.locator('[data-family="whisper"]').click();
  const panel = page.getByTestId('family-panel');
  // English Base has no High quality version: the middle step is disabled.
  await panel.getByRole('button', { name: /^Size:/ }).click();
  await page.getByRole('menuitemradio', { name: 'Base', exact: true }).click();
  await panel.getByRole('button', { name: /^Version:/ }).click();
  const slider = page.getByRole('slider', { name: 'Version' });
  await expect(slider.locator('.quant-step.disabled')).toHaveText('High quality');

  const box = (await slider.boundingBox())!;
  const y = box.y + box.height / 2;
  const dragTo = async (fraction: number) => {
    await page.mouse.move(box.x + box.width / 6, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * fraction, y, { steps: 6 });
    await page.mouse.up();
  };
  await dragTo(0.97);
  await expect(slider).toHaveAttribute('aria-valuetext', 'Lossless');
  // Released on the disabled step, left of its middle: the left neighbour is nearer.
  await dragTo(0.4);
  await expect(slider).toHaveAttribute('aria-valuetext', 'Fast');
  await dragTo(0.62);
  await expect(slider).toHaveAttribute('aria-valuetext', 'Lossless');
  // The chip names the version; Escape closes the slider alone.
  await page.keyboard.press('Escape');
  await expect(slider).toHaveCount(0);
  await expect(panel.getByRole('button', { name: 'Version: Lossless' })).toBeVisible();
});

test('a store value too wide for its cell scrolls, one that fits stands still, and neither moves under reduced motion', async ({ page }) => {
  // A narrow window: the five-column strip of the panel is too tight for the publisher's name.
  await page.setViewportSize({ width: 420, height: 800 });
  await open(page, 'en');
  await page.getByRole('button', { name: 'Models', exact: true }).click();
  await page.locator('[data-family="whisper"]').click();
  const panel = page.getByTestId('family-panel');
  const animation = (selector: string) => panel.locator(selector).first().evaluate((el) => getComputedStyle(el).animationName);
  await expect(panel.locator('.marquee.is-overflowing').first()).toBeVisible();
  expect(await animation('.marquee.is-overflowing .marquee-text')).toBe('marquee');
  expect(await animation('.marquee:not(.is-overflowing) .marquee-text')).toBe('none');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  expect(await animation('.marquee.is-overflowing .marquee-text')).toBe('none');
});

test('a deep link waits for the list, then asks before anything downloads', async ({ page }) => {
  await open(page, 'zh-CN', { take_pending_deep_link: 'vestral://install?model=nowhere:q4_k&model=whisper-large:q8_0' });
  const consent = page.getByTestId('install-consent-modal');
  await expect(consent).toBeVisible({ timeout: 15_000 });
  await expect(consent).toContainText('Whisper Large');
  await expect(consent).toContainText('Q8_0');
  await audit(page, 'consent', '[data-testid="install-consent-modal"]');
  await page.keyboard.press('Escape');
  await expect(consent).toHaveCount(0);
});

for (const [locale, models, installed] of [
  ['en', 'Models', 'Installed'],
  ['zh-CN', '模型', '已安装'],
] as const) {
  test(`the Models page, its panel and its tabs pass the audit and a keyboard-only walk in ${locale}`, async ({ page }) => {
    await open(page, locale);
    await page.getByRole('button', { name: models, exact: true }).click();
    await expect(page.locator('.family-card').first()).toBeVisible();
    await audit(page, 'browse');

    // Tab reaches the first card; Enter opens its panel with the focus inside; Escape gives it back.
    const first = page.locator('.family-card').first();
    for (let i = 0; i < 40 && !(await first.evaluate((el) => el === document.activeElement)); i++) await tab(page);
    await expect(first).toBeFocused();
    await page.keyboard.press('Enter');
    const panel = page.getByTestId('family-panel');
    await expect(panel).toBeVisible();
    expect(await panel.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 30; i++) {
      await tab(page);
      expect(await panel.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press('Escape');
    await expect(panel).toHaveCount(0);
    await expect(first).toBeFocused();

    await page.getByRole('tab', { name: new RegExp(installed) }).focus();
    await page.keyboard.press('Enter');
    await expect(page.getByRole('tab', { name: new RegExp(installed) })).toHaveAttribute('aria-selected', 'true');
    await audit(page, 'installed');
  });
}
