import { expect, test, type Page } from '@playwright/test';
import { servePages } from '../support/pages';
import { installedPack, kernelRequests, snapshot, sseEvent, type KernelScript, type PullScript } from '../support/scriptedKernel';
import { openStore } from '../support/store';

// Downloads end to end on a scripted kernel: the page's pull client, transfer store and
// orchestrator against the kernel's replies, event streams and job states.

const PULL = 'qwen3-asr-0.6b:q8_0';
const JOB = 'job-7';
const TOTAL = 1000;

let pages: Awaited<ReturnType<typeof servePages>>;
test.beforeAll(async () => {
  pages = await servePages();
});
test.afterAll(async () => {
  await pages.close();
});

const panel = (page: Page) => page.getByTestId('family-panel');

// A family's panel with the kernel adopted.
async function openFamily(page: Page, family: string, pulls: KernelScript['pulls']): Promise<void> {
  await openStore(page, pages.origin, 'en', {}, { installed: [], pulls });
  await expect(page.locator('.titlebar .daemon')).toContainText('No model', { timeout: 15_000 });
  await page.getByRole('button', { name: 'Models', exact: true }).click();
  await page.locator(`[data-family="${family}"]`).click();
}

// The Qwen family has one checkpoint with one version in English.
const openQwen = (page: Page, pull: PullScript) => openFamily(page, 'qwen', { [PULL]: pull });

const install = (page: Page) => panel(page).getByRole('button', { name: /^Install/ }).click();
const label = (page: Page) => panel(page).locator('.models-transfer-label');

test('progress arrives in events split across chunks, a malformed one is skipped, the display publishes at most once a second, and the pack becomes the default', async ({ page }) => {
  // Twenty events 100 ms apart, each cut in two mid-JSON, one with CRLF line ends, one broken.
  const chunks: { afterMs: number; text: string }[] = [];
  for (let i = 1; i <= 20; i++) {
    const text = sseEvent(snapshot(PULL, 'downloading', i * 45, TOTAL));
    const event = i === 7 ? text.replace(/\n/g, '\r\n') : text;
    chunks.push({ afterMs: 60, text: event.slice(0, 20) }, { afterMs: 40, text: event.slice(20) });
    if (i === 10) chunks.push({ afterMs: 0, text: 'data: {"job_id": \n\n' });
  }
  chunks.push({ afterMs: 100, text: sseEvent(snapshot(PULL, 'completed', TOTAL, TOTAL, { installed: { pull: PULL } })) });
  const warnings: string[] = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  await openQwen(page, { start: snapshot(PULL, 'downloading', 0, TOTAL), events: { chunks, end: true }, installs: installedPack(PULL) });

  // Every change of the progress label, with the page time it showed.
  await page.evaluate(() => {
    const seen: { at: number; text: string }[] = [];
    (window as unknown as { __labels: typeof seen }).__labels = seen;
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="family-panel"] .models-transfer-label')?.textContent ?? '';
      if (text.includes('%') && text !== seen[seen.length - 1]?.text) seen.push({ at: performance.now(), text });
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await install(page);
  await expect(panel(page).locator('.models-badge', { hasText: 'Default' })).toBeVisible({ timeout: 15_000 });
  await expect(panel(page).locator('.models-badge', { hasText: 'Installed' })).toBeVisible();
  await expect(page.locator('.titlebar .model-chip')).toContainText('Qwen3-ASR 0.6B');

  const labels = await page.evaluate(() => (window as unknown as { __labels: { at: number; text: string }[] }).__labels);
  // Two seconds of twenty events: the start at once, then at most one averaged value a second;
  // the final state shows at once. Counted rather than timed: on a busy machine one render can
  // land late, next to the one after it.
  const final = labels.pop();
  expect(final?.text).toMatch(/^100%/);
  expect(labels.length).toBeGreaterThanOrEqual(2);
  expect(labels.length).toBeLessThanOrEqual(4);
  expect(warnings).toContain('Skipping malformed pull progress event.');
  const requests = await kernelRequests(page);
  expect(requests).toContainEqual({ method: 'POST', path: `/v1/models/${encodeURIComponent(PULL)}/pull`, body: { accept_license: false } });
  expect(requests).toContainEqual({ method: 'COMMAND', path: 'daemon_set_default_model', body: { model: PULL } });
  expect(requests.map((r) => r.path)).not.toContain(`/v1/models/pull/${JOB}`);
});

for (const [name, start, events, alert, installed] of [
  ['a 409 from the kernel is the page error', { status: 409, message: 'Another download of this model is running.' }, undefined, 'The speech engine could not do what was asked. Another download of this model is running.', false],
  ['a job the kernel ends failed is the page error', snapshot(PULL, 'downloading', 0, TOTAL), [snapshot(PULL, 'downloading', 500, TOTAL), snapshot(PULL, 'failed', 500, TOTAL, { error: 'No space left on device.' })], 'Model download failed. No space left on device.', false],
  ['a job the kernel answers already_installed installs at once', snapshot(PULL, 'already_installed', TOTAL, TOTAL, { installed: { pull: PULL } }), undefined, null, true],
] as const) {
  test(name, async ({ page }) => {
    const chunks = (events ?? []).map((e) => ({ afterMs: 50, text: sseEvent(e) }));
    await openQwen(page, { start, events: { chunks, end: true }, ...(installed ? { installs: installedPack(PULL) } : {}) });
    await install(page);
    if (alert) await expect(page.getByRole('alert')).toHaveText(alert);
    else await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(panel(page).locator('.models-badge', { hasText: 'Installed' })).toHaveCount(installed ? 1 : 0);
    // The transfer is over either way: no progress, and the panel offers what fits the outcome.
    await expect(label(page)).toHaveCount(0);
    await expect(panel(page).getByRole('button', { name: /^Install/ })).toHaveCount(installed ? 0 : 1);
  });
}

test('a cancelled download asks the kernel to cancel its job and leaves no error', async ({ page }) => {
  await openQwen(page, { start: snapshot(PULL, 'downloading', 0, TOTAL), events: { chunks: [{ afterMs: 50, text: sseEvent(snapshot(PULL, 'downloading', 300, TOTAL)) }], end: false } });
  await install(page);
  await expect(label(page)).toHaveText(/^30%/);
  await panel(page).getByRole('button', { name: 'Cancel' }).click();
  await expect(panel(page).getByRole('button', { name: /^Install/ })).toBeVisible();
  await expect.poll(async () => (await kernelRequests(page)).map((r) => `${r.method} ${r.path}`)).toContain(`POST /v1/models/pull/${JOB}/cancel`);
  await expect(page.getByRole('alert')).toHaveCount(0);
});

test('a download without byte progress is reported stalled after 300 s on the page clock', async ({ page }) => {
  await page.clock.install();
  // The stream ends before the job does: the page polls, and the job never moves.
  await openQwen(page, { start: snapshot(PULL, 'downloading', 100, TOTAL), events: { chunks: [], end: true }, polled: snapshot(PULL, 'downloading', 100, TOTAL) });
  await install(page);
  await expect.poll(async () => (await kernelRequests(page)).filter((r) => r.path === `/v1/models/pull/${JOB}`).length).toBeGreaterThan(0);
  // Time stands still from here (a second on, well past the page clock however busy the machine); each jump
  // runs the next poll once.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
  await page.clock.fastForward(290_000);
  await expect(label(page)).toHaveText(/^10%/);
  await expect(page.getByRole('alert')).toHaveCount(0);
  await page.clock.fastForward(15_000);
  await expect(page.getByRole('alert')).toHaveText(`Download stalled — please retry. Pull ${JOB} reported no byte progress for 300s while polling.`);
  await expect(label(page)).toHaveCount(0);
});

test('a gated model opens its https licence after the user agrees and pulls with the licence accepted; an http licence is refused', async ({ page }) => {
  const gated = 'gated-asr:q4_k';
  const prompts: string[] = [];
  // The licence question is agreed to; the punctuation offer after the install is declined.
  page.on('dialog', (d) => {
    prompts.push(d.message());
    void (d.message().includes('license') ? d.accept() : d.dismiss());
  });
  await openFamily(page, 'unsafe', { [gated]: { start: snapshot(gated, 'already_installed', TOTAL, TOTAL, { installed: { pull: gated } }), installs: installedPack(gated) } });
  await install(page);
  await expect(page.getByRole('alert')).toHaveText("This model's license link must be a safe external https URL.");
  expect(prompts).toEqual([]);

  await page.keyboard.press('Escape');
  await page.locator('[data-family="gated"]').click();
  await install(page);
  await expect(panel(page).locator('.models-badge', { hasText: 'Installed' })).toBeVisible();
  expect(prompts[0]).toBe('Gated ASR requires license acceptance before download. Open the vendor license page now?');
  const calls = await page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: unknown }[] }).__calls);
  expect(JSON.stringify(calls)).toContain('https://example.com/gated-license');
  const pulls = (await kernelRequests(page)).filter((r) => r.method === 'POST' && r.path.endsWith('/pull'));
  expect(pulls).toEqual([{ method: 'POST', path: `/v1/models/${encodeURIComponent(gated)}/pull`, body: { accept_license: true } }]);
});
