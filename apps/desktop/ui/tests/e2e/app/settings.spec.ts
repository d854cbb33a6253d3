import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp | undefined;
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

  const { url } = (await app.invokeAs(page, 'main', 'daemon_endpoint')).ok as { url: string };
  await expect
    .poll(async () => ((await (await fetch(`${url}/v1/config`)).json()) as { preferences?: { theme?: string } }).preferences?.theme ?? null)
    .toBe('dark');
  const stored = (await (await fetch(`${url}/v1/config`)).json()) as { preferences: Record<string, unknown> };
  expect(stored.preferences).toMatchObject({ theme: 'dark', accent_color: '#2fa663', density: 'comfortable', tray_icon: true, launch_at_login: false });

  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(page.getByRole('radiogroup', { name: 'Appearance' }).getByRole('radio', { name: 'Dark' })).toHaveAttribute('aria-checked', 'true', { timeout: 30_000 });
  await expect(page.locator('.app-root')).toHaveClass(/\bdark\b/);
});
