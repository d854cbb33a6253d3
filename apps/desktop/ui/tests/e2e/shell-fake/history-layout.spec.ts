import { expect, test, type Page } from '@playwright/test';
import { tab } from '../support/keyboard';
import { servePages } from '../support/pages';
import { openStore } from '../support/store';

// The History page's layout and list semantics on the scripted shell, with entries of the
// application's own text history.
let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

const NAMES = ['Customer interview - onboarding feedback.m4a', 'Weekly product sync with the design team.wav', 'Voice memo.mp3'];
const record = (name: string, i: number) => ({
  id: `sys-${i}`,
  revision: 1,
  model: 'whisper-tiny',
  createdAtMs: Date.now() - i * 60_000,
  sourceName: name,
  language: 'en',
  preview: `What was said in ${name}, long enough to run past the row's width and be cut there.`,
  text: `What was said in ${name}.`,
});

async function openHistory(page: Page, width: number): Promise<void> {
  await page.setViewportSize({ width, height: 900 });
  const records = NAMES.map(record);
  await openStore(page, pages.origin, 'en', {
    system_text_history_list: { entries: records, total: records.length },
    system_text_history_get: records[0],
  });
  await page.getByRole('button', { name: 'History', exact: true }).click();
  await expect(page.locator('.history-row')).toHaveCount(NAMES.length);
}

for (const width of [1280, 1600]) {
  test(`at ${width} px the page uses the window's width and the titles show whole`, async ({ page }) => {
    await openHistory(page, width);
    const { main, columns } = await page.evaluate(() => {
      const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect().toJSON() as DOMRect;
      return { main: box('.main'), columns: box('.history-columns') };
    });
    // The page's padding is all that may stay empty on the right.
    expect(main.right - columns.right).toBeLessThan(64);
    for (const title of await page.locator('.history-row-title').all()) {
      expect(await title.evaluate((el) => el.scrollWidth <= el.clientWidth), (await title.textContent()) ?? '').toBe(true);
    }
  });
}

test('the entries are a list whose rows open by a button and whose focus ring shows whole', async ({ page }) => {
  await openHistory(page, 1280);
  const list = page.getByRole('list', { name: 'History' });
  await expect(list.getByRole('listitem').filter({ has: page.locator('.history-row') })).toHaveCount(NAMES.length);
  const open = list.getByRole('button', { name: new RegExp(`^${NAMES[1]}`) });
  await expect(open).toHaveCount(1);

  // From the search field the keyboard reaches the rows' own controls, never a row itself.
  await page.getByRole('searchbox', { name: 'Search history' }).focus();
  const focusable = await page.locator('.history-row[tabindex], .history-row [tabindex="0"]').count();
  expect(focusable).toBe(0);
  await open.focus();
  await page.keyboard.press('Enter');
  await expect(page.locator('.history-row.selected')).toHaveAttribute('data-entry', 'sys-1');

  await tab(page, 'Shift+Tab');
  await tab(page);
  const ring = await page.evaluate(() => {
    const focused = document.activeElement as HTMLElement;
    const scroller = focused.closest('.history-scroll')!.getBoundingClientRect();
    const style = getComputedStyle(focused);
    const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
    const r = focused.getBoundingClientRect();
    return {
      drawn: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
      inside: r.left - grow >= scroller.left && r.right + grow <= scroller.right && r.top - grow >= scroller.top,
    };
  });
  expect(ring).toEqual({ drawn: true, inside: true });
});
