import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { readHistoryDetail, readHistoryList } from '../../../src/app/history/entries';
import { buildSrt } from '../../../src/app/transcript/exportContent';
import { readTranscriptBody } from '../../../src/app/transcript/parse';
import { importCtcAligner, kernelHistoryIds, TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';

// One application for the file: each test opens its own page and work folder.
const session = new ModelSession();
// The progress bar's smoothing runs here as users see it: a paused run's bar must hold still.
test.use({ reducedMotion: 'no-preference' });
test.afterEach(() => session.endTest());
test.afterAll(() => session.close());

// The application with its model loaded and a copy of a sample as talk.wav.
async function ready(page: Page, sample = 's3_sentence.wav'): Promise<{ url: string; source: string }> {
  await session.open(page);
  return { url: session.url, source: session.sample(sample, 'talk.wav') };
}

async function pick(page: Page, path: string): Promise<void> {
  await session.app!.control(page, { op: 'dialog_answer', answer: [path] });
  await page.getByRole('button', { name: 'Drop an audio or video file here' }).click();
  await expect(page.getByTestId('media-preview')).toContainText(basename(path));
}

async function transcribe(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Transcript' })).toBeVisible({ timeout: 60_000 });
}

async function newestEntry(url: string) {
  const list = readHistoryList(await (await fetch(`${url}/v1/history`)).json());
  const detail = readHistoryDetail(await (await fetch(`${url}/v1/history/${encodeURIComponent(list.entries[0]!.id)}`)).json());
  return { count: list.entries.length, detail };
}

const squeeze = (text: string) => text.replace(/\s+/g, ' ').trim();

test('a picked sample runs to the kernel history entry, exports as SRT byte for byte after refining its timeline and asks before overwriting', async ({ page }) => {
  test.setTimeout(120_000);
  const { url, source } = await ready(page);
  await importCtcAligner(url);
  const before = (await kernelHistoryIds(url)).length;
  await pick(page, source);
  // The run leaves its timeline approximate, for the export to refine.
  await page.getByRole('radio', { name: /^Off/ }).click();
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(page.getByTestId('progress-label')).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Transcript' })).toBeVisible({ timeout: 60_000 });

  let { count, detail } = await newestEntry(url);
  expect(count).toBe(before + 1);
  expect(detail.timelineQuality).toBe('native_approximate');
  let stored = readTranscriptBody(detail.transcript!.rawText);
  expect(stored.text).not.toBe('');
  const shown = await page.locator('.transcript-text').allTextContents();
  expect(squeeze(shown.join(' '))).toBe(squeeze(stored.text));

  const target = join(session.work!, 'out.srt');
  await session.app!.control(page, { op: 'dialog_answer', answer: [target] });
  await page.getByRole('button', { name: 'Export' }).click();
  await page.getByRole('menuitemradio', { name: 'SRT subtitles' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Exported out.srt' })).toBeVisible({ timeout: 60_000 });
  // The approximate timeline was refined first, and the entry keeps the refined one.
  ({ detail } = await newestEntry(url));
  expect(detail.timelineQuality).toBe('forced_aligned');
  stored = readTranscriptBody(detail.transcript!.rawText);
  const srt = buildSrt({ ...stored, segments: detail.segments.length ? detail.segments : stored.segments, subtitleCues: detail.subtitleCues.length ? detail.subtitleCues : stored.subtitleCues });
  expect(readFileSync(target, 'utf8')).toBe(srt);

  writeFileSync(target, 'kept');
  await session.app!.control(page, { op: 'dialog_answer', answer: [target] });
  await session.app!.control(page, { op: 'dialog_answer', answer: ['Cancel'] });
  await page.getByRole('button', { name: 'Export' }).click();
  await page.getByRole('menuitemradio', { name: 'SRT subtitles' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Export cancelled' })).toBeVisible();
  const dialogs = (await session.app!.control(page, { op: 'dialogs' })) as { shown?: { kind: string; title: string }[] };
  expect(JSON.stringify(dialogs)).toContain('Overwrite transcript export?');
  expect(readFileSync(target, 'utf8')).toBe('kept');
});

test('auto-save writes beside the source and never replaces: the second run takes the next numbered name', async ({ page }) => {
  const { source } = await ready(page);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await page.getByRole('switch', { name: 'Auto-save transcripts' }).click();
  await expect(page.getByRole('switch', { name: 'Auto-save transcripts' })).toBeChecked();
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();

  await pick(page, source);
  await transcribe(page);
  const first = join(session.work!, 'talk.txt');
  await expect(page.getByRole('status').filter({ hasText: `Transcript saved to ${first}` })).toBeVisible();
  const firstText = readFileSync(first, 'utf8');

  await page.getByRole('button', { name: 'Transcribe again' }).click();
  await transcribe(page);
  const second = join(session.work!, 'talk (2).txt');
  await expect(page.getByRole('status').filter({ hasText: `Transcript saved to ${second}` })).toBeVisible();
  expect(existsSync(second)).toBe(true);
  expect(readFileSync(first, 'utf8')).toBe(firstText);
});

test('the preview plays the granted file with range replies, and a path that is not granted is not served', async ({ page }) => {
  const { source } = await ready(page);
  const ranged: number[] = [];
  page.on('response', (r) => {
    if (r.url().includes('/asset/')) ranged.push(r.status());
  });
  await pick(page, source);
  const preview = page.getByTestId('media-preview');
  await expect(preview.getByRole('slider', { name: 'Playback position' })).toBeEnabled();
  await preview.getByRole('button', { name: 'Play' }).click();
  await expect(preview.getByRole('button', { name: 'Pause' })).toBeVisible();
  await preview.getByRole('button', { name: 'Pause' }).click();
  await preview.getByRole('slider', { name: 'Playback position' }).fill('1');
  await expect.poll(() => ranged.includes(206)).toBe(true);

  const other = session.sample('s3_sentence.wav', 'other.wav');
  const status = (path: string) => page.evaluate(async (p) => (await fetch(`/asset/${encodeURIComponent(p)}`, { headers: { Range: 'bytes=0-3' } })).status, path);
  expect(await status(source)).toBe(206);
  expect(await status(other)).toBe(404);

  await preview.getByRole('button', { name: 'Remove' }).click();
  expect(await status(source)).toBe(404);
});

test('a long input pauses between windows and holds, resumes to the end, and a cancelled run leaves no history entry', async ({ page }) => {
  const { url } = await ready(page);
  const long = join(session.work!, 'talk.wav');
  const joined = spawnSync('sox', Array(8).fill(join(TINY_WHISPER, 'samples', 's6_joined_40s.wav')).concat(long));
  expect(joined.status, String(joined.stderr)).toBe(0);
  await pick(page, long);

  const bar = page.getByRole('progressbar');
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(bar).toHaveAttribute('aria-valuenow', /^[1-9]\d*$/, { timeout: 30_000 });
  await page.getByRole('button', { name: 'Pause' }).click();
  await expect(page.getByTestId('progress-label')).toHaveText('Paused');
  await page.waitForTimeout(1_500);
  const held = await bar.getAttribute('aria-valuenow');
  await page.waitForTimeout(1_500);
  expect(await bar.getAttribute('aria-valuenow')).toBe(held);
  await page.getByRole('button', { name: 'Resume' }).click();
  await expect(page.getByRole('heading', { name: 'Transcript' })).toBeVisible({ timeout: 120_000 });
  const entries = (await newestEntry(url)).count;

  await page.getByRole('button', { name: 'Transcribe again' }).click();
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(bar).toHaveAttribute('aria-valuenow', /^[1-9]\d*$/, { timeout: 30_000 });
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('alertdialog', { name: 'Cancel this run?' }).getByRole('button', { name: 'Cancel run' }).click();
  await expect(page.getByRole('button', { name: 'Start', exact: true })).toBeEnabled();
  await expect(page.getByTestId('media-preview')).toContainText('talk.wav');
  await page.waitForTimeout(2_000);
  expect((await newestEntry(url)).count).toBe(entries);
});

test('an empty file ends in the error panel with the file kept', async ({ page }) => {
  await ready(page);
  const empty = join(session.work!, 'talk.wav');
  writeFileSync(empty, '');
  await pick(page, empty);
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  // The dictation shortcut's banner is an alert too where no X session takes the shortcut.
  const panel = page.getByRole('alert').filter({ hasText: 'Transcription unavailable' });
  await expect(panel).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole('button', { name: 'Retry' })).toBeEnabled();
  await expect(page.getByTestId('media-preview')).toContainText('talk.wav');
});

test('a WAV named .mp4 is transcribed by its content', async ({ page }) => {
  await session.open(page);
  const source = session.sample('s3_sentence.wav', 'talk.mp4');
  await pick(page, source);
  await expect(page.getByTestId('media-preview')).toContainText('MP4');
  await transcribe(page);
  await expect(page.locator('.transcript-text').first()).not.toBeEmpty();
});
