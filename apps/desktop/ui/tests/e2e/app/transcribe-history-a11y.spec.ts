import { expect, test, type Page } from '@playwright/test';
import { audit } from '../support/audit';
import { ModelSession } from '../support/modelSession';

const session = new ModelSession();
test.afterEach(() => session.close());

// A finished run of the 40-second sample in `locale`.
async function transcribed(page: Page, locale: string): Promise<void> {
  await session.open(page, locale);
  await expect(page.locator('html')).toHaveAttribute('lang', locale);
  const source = session.sample('s6_joined_40s.wav', 'long.wav');
  await session.app!.control(page, { op: 'dialog_answer', answer: [source] });
  await page.locator('.transcribe-drop').click();
  await expect(page.getByTestId('media-preview')).toBeVisible();
  await audit(page, 'transcribe with a file');
  await page.locator('.transcribe-start .btn.primary').click();
  await expect(page.locator('.transcribe-result')).toBeVisible({ timeout: 90_000 });
}

for (const locale of ['en', 'zh-CN']) {
  test(`Transcribe and History pass the audit in ${locale}`, async ({ page }) => {
    test.slow(); // several full audits: a busy machine takes well over the usual minute
    await transcribed(page, locale);
    await audit(page, 'transcribe result');
    await page.locator('.nav-item').nth(4).click();
    await expect(page.locator('.history-row')).toHaveCount(1);
    await expect(page.locator('.history-detail-body')).toBeVisible();
    await audit(page, 'history');
  });
}

test('transcript rows seek the player with Enter and Space, and History rows select with them', async ({ page }) => {
  await transcribed(page, 'en');
  await page.getByRole('radio', { name: 'Subtitles' }).click();
  const rows = page.locator('.transcript-rows button.transcript-row');
  expect(await rows.count()).toBeGreaterThan(1);
  const audio = page.locator('[data-testid="media-preview"] audio');
  const position = () => audio.evaluate((a) => (a as HTMLAudioElement).currentTime);
  await expect.poll(() => audio.evaluate((a) => (a as HTMLAudioElement).readyState)).toBeGreaterThan(0);
  const last = rows.last();
  await last.focus();
  await page.keyboard.press('Enter');
  await expect.poll(position).toBeGreaterThan(0);
  await expect(last).toHaveAttribute('aria-current', 'true');
  await rows.first().focus();
  await page.keyboard.press(' ');
  await expect.poll(position).toBe(0);

  await page.getByRole('button', { name: 'History', exact: true }).click();
  // A row opens by its own button, which carries the selection.
  const open = page.locator('.history-row .history-row-open').first();
  await expect(open).toBeVisible();
  await open.focus();
  await page.keyboard.press('Space');
  await expect(open).toHaveAttribute('aria-current', 'true');
  await page.keyboard.press('Enter');
  await expect(page.locator('.history-detail-body')).toBeVisible();
});
