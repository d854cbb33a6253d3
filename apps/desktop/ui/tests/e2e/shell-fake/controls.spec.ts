import { expect, test, type Locator } from '@playwright/test';
import { servePages } from '../support/pages';
import { openStore } from '../support/store';

// The shared controls as the stylesheet draws them, on the scripted shell.
let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

// The number of lines a control's label takes.
const lineCount = (control: Locator) =>
  control.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  });

test('a disabled button looks disabled, the primary one too', async ({ page }) => {
  await openStore(page, pages.origin, 'en');
  const looks = await page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML = ['btn primary', 'btn primary', 'btn danger', 'btn danger', 'btn', 'btn']
      .map((cls, i) => `<button class="${cls}"${i % 2 ? ' disabled' : ''}>x</button>`)
      .join('');
    document.body.append(host);
    const style = (el: Element) => {
      const s = getComputedStyle(el);
      return `${s.backgroundColor} ${s.color} ${s.opacity} ${s.cursor}`;
    };
    return [...host.children].map(style);
  });
  for (let i = 0; i < looks.length; i += 2) expect(looks[i + 1], `${looks[i]} enabled`).not.toBe(looks[i]);
});

test('the close-behaviour choices keep to one line at the narrowest window', async ({ page }) => {
  await page.setViewportSize({ width: 840, height: 620 });
  await openStore(page, pages.origin, 'en');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  for (const name of ['Minimize to tray', 'Exit']) {
    const choice = page.getByRole('radio', { name, exact: true });
    await expect(choice).toBeVisible();
    expect(await lineCount(choice), name).toBe(1);
  }
});
