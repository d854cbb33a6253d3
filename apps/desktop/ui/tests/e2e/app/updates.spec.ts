import { existsSync, rmSync } from 'node:fs';
import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';
import { serveRelease } from '../support/updateServer';

let app: TestApp | undefined;
let release: Awaited<ReturnType<typeof serveRelease>> | undefined;
// The install stages the release beside the running executable; the test removes it.
const staged = () => `${process.env.VESTRAL_DESKTOP_TEST_BRIDGE}.update`;

test.afterEach(async () => {
  await app?.stop();
  await release?.close();
  rmSync(staged(), { force: true });
  app = undefined;
  release = undefined;
});

test('a newer release is offered with its notes, downloads with progress and is ready to restart', async ({ page }) => {
  release = await serveRelease({ version: '0.1.25', notes: '**Faster** start. [Changelog](https://example.com/changelog)', artifactBytes: 3 << 20 });
  app = await TestApp.start(release.env);
  await page.goto(app.url('main'));

  const badge = page.locator('.sb-update');
  await expect(badge).toContainText('Update available', { timeout: 20_000 });
  await expect(badge).toContainText('0.1.25');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(page.locator('.settings-card').filter({ hasText: 'About' })).toContainText('Version 0.1.25 is available.');

  await badge.click();
  const dialog = page.getByRole('dialog', { name: 'A new version is ready' });
  await expect(dialog.locator('.upd-notes strong')).toHaveText('Faster');
  // A link in the notes opens in the system's browser; the page stays.
  await dialog.getByRole('link', { name: 'Changelog' }).click();
  await expect.poll(async () => JSON.stringify(await app!.control(page, { op: 'opened' }))).toContain('https://example.com/changelog');
  expect(page.url()).toBe(app.url('main'));

  await dialog.getByRole('button', { name: 'Update now' }).click();
  await expect(dialog).toContainText('Update installed', { timeout: 30_000 });
  await expect(badge).toContainText('Update installed');
  expect(existsSync(staged())).toBe(true);
});
