import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { clearKernelHistory, kernelHistoryIds, kernelTranscribe, TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';

// One application for the file: each test opens its own page on a history it empties first.
const session = new ModelSession();
test.afterEach(() => session.endTest());
test.afterAll(() => session.close());

const DAY_MS = 86_400_000;

// Two kernel entries, the History page open under a page clock that starts now.
async function withTwoEntries(page: Page): Promise<{ url: string; start: number }> {
  const start = Date.now();
  await page.clock.install({ time: start });
  await session.open(page);
  const { url, pull } = session;
  await clearKernelHistory(url);
  await kernelTranscribe(url, pull, join(TINY_WHISPER, 'samples', 's3_sentence.wav'), 'meeting.wav');
  await kernelTranscribe(url, pull, join(TINY_WHISPER, 'samples', 's2_number.wav'), 'numbers.wav');
  await page.getByRole('button', { name: 'History', exact: true }).click();
  return { url, start };
}

const row = (page: Page, name: string) => page.locator('.history-row', { hasText: name });

async function deleteRow(page: Page, name: string): Promise<void> {
  await row(page, name).getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('alertdialog', { name: 'Delete this entry?' }).getByRole('button', { name: 'Delete' }).click();
  await expect(row(page, name)).toHaveCount(0);
}

test('entries group by day under the page clock and the search narrows once typing pauses', async ({ page }) => {
  const { start } = await withTwoEntries(page);
  await expect(page.locator('.history-row[data-group="today"]')).toHaveCount(2);
  await expect(page.getByRole('heading', { name: 'Today' })).toBeVisible();

  await page.getByRole('searchbox', { name: 'Search history' }).fill('numbers');
  await expect(page.locator('.history-row')).toHaveCount(1);
  await expect(row(page, 'numbers.wav')).toBeVisible();
  await page.getByRole('searchbox', { name: 'Search history' }).fill('');
  await expect(page.locator('.history-row')).toHaveCount(2);

  await page.clock.setSystemTime(start + DAY_MS);
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();
  await page.getByRole('button', { name: 'History', exact: true }).click();
  await expect(page.locator('.history-row[data-group="yesterday"]')).toHaveCount(2);
  await expect(page.getByRole('heading', { name: 'Today' })).toHaveCount(0);
});

test('Undo within the window keeps the entry, a deletion left alone removes it, and leaving the page right after Delete still removes it', async ({ page }) => {
  const { url } = await withTwoEntries(page);
  await expect(page.locator('.history-row')).toHaveCount(2);

  await deleteRow(page, 'meeting.wav');
  await page.getByRole('status').filter({ hasText: 'Entry deleted' }).getByRole('button', { name: 'Undo' }).click();
  await expect(row(page, 'meeting.wav')).toHaveCount(1);
  // The undo window passes on the page clock.
  await page.clock.runFor(6_000);
  await page.waitForTimeout(500);
  expect(await kernelHistoryIds(url)).toHaveLength(2);

  await deleteRow(page, 'meeting.wav');
  await page.clock.runFor(5_500);
  await expect.poll(() => kernelHistoryIds(url), { timeout: 15_000 }).toHaveLength(1);
  await expect(page.getByRole('status').filter({ hasText: 'Entry deleted' })).toHaveCount(0);

  const [left] = await kernelHistoryIds(url);
  await deleteRow(page, 'numbers.wav');
  // Leave only once the waiting deletion is kept for the next start.
  await expect
    .poll(() => page.evaluate(() => localStorage.getItem('vestral.history.pendingDeletions') ?? ''), { timeout: 15_000 })
    .toContain(left);
  await page.reload();
  await expect.poll(() => kernelHistoryIds(url), { timeout: 15_000 }).toHaveLength(0);
  await page.getByRole('button', { name: 'History', exact: true }).click();
  await expect(page.getByText('No history yet')).toBeVisible();
});

test('a Markdown transcript runs none of its markup, and its https link opens outside while the page stays', async ({ page }) => {
  const { url } = await withTwoEntries(page);
  const [id] = await kernelHistoryIds(url);
  const detail = (await (await fetch(`${url}/v1/history/${id}`)).json()) as { revision: number };
  const text = 'Notes <img src=x onerror="window.__ran=1"> [run](javascript:window.__ran=2) and [docs](https://example.com/docs)';
  const replaced = await fetch(`${url}/v1/history/${id}/transcript`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'If-Match': `"${detail.revision}"` },
    body: JSON.stringify({ text, segments: [{ start: 0, end: 2, text }] }),
  });
  expect(replaced.ok, await replaced.clone().text()).toBe(true);
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();
  await page.getByRole('button', { name: 'History', exact: true }).click();

  await page.locator(`.history-row[data-entry="${id}"]`).click();
  await page.getByRole('button', { name: 'Format' }).click();
  await page.getByRole('menuitemradio', { name: 'Markdown' }).click();
  const body = page.locator('.history-markdown');
  await expect(body.getByRole('link', { name: 'docs' })).toBeVisible();
  expect(await body.locator('[onerror]').count()).toBe(0);
  await body.getByText('run', { exact: true }).click();
  const before = page.url();
  await body.getByRole('link', { name: 'docs' }).click();
  await expect.poll(async () => JSON.stringify(await session.app!.control(page, { op: 'opened' }))).toContain('https://example.com/docs');
  expect(page.url()).toBe(before);
  expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran)).toBeUndefined();
});
