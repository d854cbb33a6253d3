import { expect, type Page } from '@playwright/test';

// One step of a keyboard walk: the key moves the focus, and the control it lands on must have a
// name a screen reader can say (a focus that falls back to the page itself reaches no control).
export async function tab(page: Page, key: 'Tab' | 'Shift+Tab' = 'Tab'): Promise<void> {
  await page.keyboard.press(key);
  const reached = await page.evaluate(() => {
    const el = document.activeElement;
    return el && el !== document.body ? el.outerHTML.slice(0, 200) : null;
  });
  if (reached) await expect(page.locator(':focus'), `the control ${key} reaches has no accessible name: ${reached}`).toHaveAccessibleName(/\S/);
}
