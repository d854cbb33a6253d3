import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp | undefined;

test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

test('in client mode Settings pairs through the application and shows its refusal when no server answers', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  expect((await app.invokeAs(page, 'main', 'remote_compute_set_role', { role: 'client' })).err).toBeUndefined();
  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const card = page.getByRole('region', { name: 'Remote server' });
  await expect(card).toBeVisible();
  await expect(page.getByRole('region', { name: 'Text processing' })).toHaveCount(0);

  await card.getByLabel('Server address').fill('127.0.0.1');
  await card.getByLabel('Port').fill('1');
  await card.getByLabel('Port').blur();
  await expect.poll(async () => ((await app!.invokeAs(page, 'main', 'remote_compute_state')).ok as { client: { port: number } }).client.port).toBe(1);

  await card.getByRole('button', { name: 'Pair' }).click();
  await expect(card.getByRole('button', { name: 'Pair' })).toBeEnabled({ timeout: 20_000 });
  // The shell's words ("Could not connect … Connection refused") are worded as no server there.
  await expect(card.getByRole('status')).toHaveText('No server at that address. Check it and try again.');
  const state = (await app.invokeAs(page, 'main', 'remote_compute_state')).ok as { role: string; client: { credential_ref: string | null } };
  expect(state).toMatchObject({ role: 'client', client: { credential_ref: null } });

  // Leaving client mode asks first and keeps the server's address for a return.
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  const clientMode = page.getByRole('switch', { name: 'Client mode' });
  await expect(clientMode).toHaveAttribute('aria-checked', 'true');
  await clientMode.click();
  await page.getByRole('alertdialog', { name: 'Leave remote mode?' }).getByRole('button', { name: 'Leave remote mode' }).click();
  await expect(page.getByRole('region', { name: 'Text processing' })).toBeVisible();
  await expect(card).toHaveCount(0);
  const left = (await app.invokeAs(page, 'main', 'remote_compute_state')).ok as { role: string; client: { host: string; port: number } };
  expect(left).toMatchObject({ role: 'local', client: { host: '127.0.0.1', port: 1 } });
});
