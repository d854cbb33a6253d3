import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';
import { audit } from '../support/audit';
import { importTinyWhisper, kernelUrl, TINY_WHISPER, untilModelResident } from '../support/kernel';

let app: TestApp | undefined;
let work: string | undefined;

test.afterEach(async () => {
  await app?.stop();
  app = undefined;
  if (work) rmSync(work, { recursive: true, force: true });
  work = undefined;
});

// A finished run of the 40-second sample in `locale`.
async function transcribed(page: Page, locale: string): Promise<void> {
  await page.addInitScript((l) => localStorage.setItem('vestral-locale', l), locale);
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('html')).toHaveAttribute('lang', locale);
  const url = await kernelUrl(app, page);
  await expect.poll(async () => (await fetch(`${url}/health`)).ok, { timeout: 30_000 }).toBe(true);
  await importTinyWhisper(url);
  await page.reload();
  await untilModelResident(url);
  work = mkdtempSync(join(tmpdir(), 'vestral-a11y-'));
  const source = join(work, 'long.wav');
  copyFileSync(join(TINY_WHISPER, 'samples', 's6_joined_40s.wav'), source);
  await app.control(page, { op: 'dialog_answer', answer: [source] });
  await page.locator('.transcribe-drop').click();
  await expect(page.getByTestId('media-preview')).toBeVisible();
  await audit(page, 'transcribe with a file');
  await page.locator('.transcribe-start .btn.primary').click();
  await expect(page.locator('.transcribe-result')).toBeVisible({ timeout: 90_000 });
}

for (const locale of ['en', 'zh-CN']) {
  test(`Transcribe and History pass the audit in ${locale}`, async ({ page }) => {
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
  const row = page.locator('.history-row').first();
  await expect(row).toBeVisible();
  await page.locator('.history-row').first().focus();
  await page.keyboard.press('Space');
  await expect(row).toHaveAttribute('aria-current', 'true');
  await page.keyboard.press('Enter');
  await expect(page.locator('.history-detail-body')).toBeVisible();
});
