import { mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { freshHome, TestApp } from '../support/app';
import { kernelUrl } from '../support/kernel';
import { serveModelHost, tinyWhisperPack } from '../support/modelHost';

// Downloads through the real kernel: the Models page pulls the catalog's pack from a loopback
// model host, shows its progress, cancels it, and resumes one the network broke off.

let app: TestApp | undefined;
let host: Awaited<ReturnType<typeof serveModelHost>> | undefined;

test.afterEach(async () => {
  await app?.stop();
  await host?.close();
  app = undefined;
  host = undefined;
});

const panel = (page: Page) => page.getByTestId('family-panel');

async function openWhisper(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Models', exact: true }).click();
  await page.locator('[data-family="whisper"]').click();
}

async function jobStates(page: Page): Promise<string[]> {
  const body = (await (await fetch(`${await kernelUrl(app!, page)}/v1/models/pulls`)).json()) as { jobs: { state: string }[] };
  return body.jobs.map((j) => j.state);
}

async function installed(page: Page): Promise<string[]> {
  const body = (await (await fetch(`${await kernelUrl(app!, page)}/v1/models/local`)).json()) as { data: { pull: string }[] };
  return body.data.map((m) => m.pull);
}

// What the kernel left in its models folder besides the store's own records.
const leftovers = (home: string) => readdirSync(join(home, 'models'), { recursive: true }).map(String).filter((f) => f.includes('.vestral-write-'));

test('the Models page downloads the catalog model with a progress bar; a cancelled download leaves nothing, a broken one resumes where it stopped', async ({ page }) => {
  test.setTimeout(120_000);
  host = await serveModelHost(await tinyWhisperPack());
  const home = freshHome({ onboarded: true });
  host.publishIn(home);
  app = await TestApp.start(host.env, { home, runtime: mkdtempSync(join(tmpdir(), 'vestral-ui-run-')) });
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });

  // Half the pack arrives, then the host holds the connection: the bar stands part-way (the
  // display averages the second it shows, so not at the half exactly).
  host.setMode('hold');
  await openWhisper(page);
  await panel(page).getByRole('button', { name: 'Install recommended' }).click();
  const bar = panel(page).getByRole('progressbar');
  await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow')), { timeout: 30_000 }).toBeGreaterThan(0);
  expect(Number(await bar.getAttribute('aria-valuenow'))).toBeLessThanOrEqual(50);
  await expect(panel(page).locator('.models-transfer-label')).toHaveText(/^\d+%/);

  await panel(page).getByRole('button', { name: 'Cancel download' }).click();
  await expect(bar).toHaveCount(0);
  await expect(panel(page).getByRole('button', { name: 'Install recommended' })).toBeVisible();
  await expect.poll(() => jobStates(page), { timeout: 15_000 }).toEqual(['canceled']);
  expect(await installed(page)).toEqual([]);
  expect(leftovers(app.home)).toEqual([]);

  // Now the connection breaks after half and every retry is refused: the job (the canceled one,
  // taken up again) fails, its bytes kept.
  host.setMode('drop');
  await panel(page).getByRole('button', { name: 'Install recommended' }).click();
  await expect.poll(() => jobStates(page), { timeout: 30_000 }).toEqual(['failed']);
  await expect(panel(page).getByRole('button', { name: 'Install recommended' })).toBeVisible();
  const broken = host.ranges.length;

  // A new page finds the failed job on the kernel and offers it with the part it has; resumed,
  // the rest comes from a range.
  host.setMode('serve');
  await page.reload();
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await openWhisper(page);
  await expect(panel(page).locator('.models-transfer-label')).toHaveText('Download interrupted · 50%', { timeout: 15_000 });
  await panel(page).getByRole('button', { name: 'Resume download' }).click();
  await expect(panel(page).locator('.models-badge', { hasText: 'Default' })).toBeVisible({ timeout: 30_000 });
  await expect(panel(page).locator('.models-badge', { hasText: 'Installed' })).toBeVisible();
  expect(host.ranges.slice(broken)).toEqual([`bytes=${host.half}-`]);
  expect(await installed(page)).toEqual([host.pull]);
  expect(leftovers(app.home)).toEqual([]);
  await expect(page.locator('.titlebar .model-chip')).toContainText('Tiny Whisper');
});
