import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp | undefined;

// The kernel's stored preferences, read from whichever kernel runs now (a download-source change
// restarts it); null while none answers.
async function storedPreferences(page: Page): Promise<Record<string, unknown> | null> {
  const endpoint = (await app!.invokeAs(page, 'main', 'daemon_endpoint')).ok as { url: string } | undefined;
  if (!endpoint) return null;
  try {
    return ((await (await fetch(`${endpoint.url}/v1/config`)).json()) as { preferences: Record<string, unknown> }).preferences;
  } catch {
    return null;
  }
}
test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

test('the appearance chosen in Settings is stored by the kernel and holds after a reload', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const appearance = page.getByRole('radiogroup', { name: 'Appearance' });
  await expect(appearance.getByRole('radio', { name: 'Auto' })).toHaveAttribute('aria-checked', 'true');
  await expect(appearance.getByRole('radio', { name: 'Dark' })).toBeEnabled();
  await appearance.getByRole('radio', { name: 'Dark' }).click();
  await expect(page.locator('.app-root')).toHaveClass(/\bdark\b/);

  await expect.poll(async () => (await storedPreferences(page))?.theme).toBe('dark');
  expect(await storedPreferences(page)).toMatchObject({ theme: 'dark', accent_color: '#2fa663', density: 'comfortable', tray_icon: true, launch_at_login: false });

  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(page.getByRole('radiogroup', { name: 'Appearance' }).getByRole('radio', { name: 'Dark' })).toHaveAttribute('aria-checked', 'true', { timeout: 30_000 });
  await expect(page.locator('.app-root')).toHaveClass(/\bdark\b/);
});

test('hot words imported from a picked file reach the kernel, and the export writes them one per line', async ({ page }) => {
  app = await TestApp.start();
  const source = join(app.home, 'words.txt');
  writeFileSync(source, 'alpha,beta\nAlpha');
  const target = join(app.home, 'hot-words.txt');
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await page.getByRole('button', { name: 'Manage' }).click();
  await expect(page.getByRole('heading', { name: 'Hot Words' })).toBeVisible();

  await app.control(page, { op: 'dialog_answer', answer: [source] });
  await page.getByRole('button', { name: 'Import' }).click();
  await expect(page.getByText('2 words ready')).toBeVisible();
  await expect.poll(async () => (await storedPreferences(page))?.hotwords).toEqual(['alpha', 'beta']);

  await app.control(page, { op: 'dialog_answer', answer: [target] });
  await page.getByRole('button', { name: 'Export' }).click();
  await expect.poll(() => (existsSync(target) ? readFileSync(target, 'utf8') : null)).toBe('alpha\nbeta');
  await page.locator('.hotwords-back').click();
  await expect(page.locator('.nav-item.active')).toHaveText('Settings');
});

test('threads go to the kernel; a Hugging Face token the credential store refuses is not shown as saved and never reaches the log', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  const threads = page.getByRole('radiogroup', { name: 'Inference threads' });
  await expect(threads.getByRole('radio', { name: '8' })).toBeEnabled();
  await threads.getByRole('radio', { name: '8' }).click();
  await expect.poll(async () => (await storedPreferences(page))?.inference_threads).toBe(8);

  const token = 'hf_abcdefghijklmnopqrstuv';
  await page.getByRole('button', { name: 'Add token' }).click();
  await page.getByLabel('Hugging Face token').fill(token);
  await page.keyboard.press('Enter');
  // The test machine has no secret service, so the application refuses to store the token.
  await expect(page.getByRole('button', { name: 'Add token' })).toBeVisible();
  expect((await app.invokeAs(page, 'main', 'daemon_hf_token_present')).ok).not.toBe(true);
  expect(app.log()).not.toContain(token);
});
