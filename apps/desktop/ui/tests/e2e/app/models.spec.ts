import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';
import { importTinyWhisper, kernelUrl, untilModelResident } from '../support/kernel';

let app: TestApp | undefined;
let packDir: string | undefined;

test.afterEach(async () => {
  await app?.stop();
  app = undefined;
  if (packDir) rmSync(packDir, { recursive: true, force: true });
  packDir = undefined;
});

const kernel = (page: Page) => kernelUrl(app!, page);

async function listed(page: Page): Promise<string[]> {
  const body = (await (await fetch(`${await kernel(page)}/v1/models/local`)).json()) as { data: { pull: string }[] };
  return body.data.map((m) => m.pull);
}

// A pack written by the kernel's own importer from the tiny checkpoint, copied out and then
// removed from the kernel again, so the page starts with nothing installed.
async function packFile(page: Page): Promise<string> {
  const url = await kernel(page);
  const installed = await importTinyWhisper(url);
  packDir = mkdtempSync(join(tmpdir(), 'vestral-pack-'));
  const file = join(packDir, 'tiny-whisper.vstr');
  copyFileSync(installed.path, file);
  expect((await fetch(`${url}/v1/models/${encodeURIComponent(installed.pull)}`, { method: 'DELETE' })).ok).toBe(true);
  return file;
}

test('a picked pack file installs into the kernel, a dropped one installs through the drop admission, and Remove asks first, also for the model the kernel runs', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  const file = await packFile(page);
  expect(await listed(page)).toEqual([]);

  await page.getByRole('button', { name: 'Models', exact: true }).click();
  await page.getByRole('tab', { name: /Installed/ }).click();
  const installed = page.getByRole('list', { name: 'Installed' });
  await expect(installed.getByRole('listitem')).toHaveCount(0);
  const fromDisk = page.getByRole('region', { name: 'Add a model from this computer' });

  // A typed name that is not a pack never reaches the kernel.
  await app.control(page, { op: 'dialog_answer', answer: [join(packDir!, 'notes.txt')] });
  await fromDisk.getByRole('button', { name: 'Install a model file…' }).click();
  await expect(fromDisk.getByRole('alert')).toHaveText('Only VSTR model files can be installed from local files.');

  await app.control(page, { op: 'dialog_answer', answer: [file] });
  await fromDisk.getByRole('button', { name: 'Install a model file…' }).click();
  await expect(fromDisk.getByText('tiny-whisper is installed and is now the default model.')).toBeVisible({ timeout: 30_000 });

  const pulls = await listed(page);
  expect(pulls).toHaveLength(1);
  await expect(installed.getByRole('listitem')).toHaveCount(1);
  await expect(installed.getByRole('listitem')).toContainText('tiny-whisper');
  // With no default before, the imported pack became it, and the title bar names it.
  await expect(page.locator('.titlebar .model-chip')).toContainText('tiny-whisper');
  await expect(installed.getByRole('listitem')).toContainText('Default');

  // The same file dropped on the page installs again through the drop admission.
  await app.control(page, { op: 'drop', label: 'main', paths: [file, join(packDir!, 'other.vstr')] });
  await expect(fromDisk.getByText('tiny-whisper is installed.')).toBeVisible({ timeout: 30_000 });
  await expect(fromDisk.getByRole('alert')).toHaveCount(0);
  expect(await listed(page)).toEqual(pulls);

  // The kernel loads its only model and still removes it when asked.
  await untilModelResident(await kernel(page));
  await installed.getByRole('button', { name: 'Remove' }).click();
  const confirm = page.getByRole('alertdialog', { name: 'Remove this model?' });
  await expect(confirm).toContainText('will be uninstalled and its files deleted from this device.');
  await confirm.getByRole('button', { name: 'Remove' }).click();
  await expect(installed.getByRole('listitem')).toHaveCount(0);
  expect(await listed(page)).toEqual([]);
  // Nothing left to be the default: the title bar points to the store, and the kernel keeps no
  // default that could not be activated.
  await expect(page.locator('.titlebar .model-chip')).toHaveText('No model installed, open the marketplace →');
  const stored = (await (await fetch(`${await kernel(page)}/v1/models/default`)).json()) as { default_model_status: string };
  expect(stored.default_model_status).toBe('unset');
  await expect(page.getByText('Model could not be activated')).toHaveCount(0);
});
