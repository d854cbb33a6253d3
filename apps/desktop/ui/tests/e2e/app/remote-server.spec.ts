import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';

let app: TestApp | undefined;

test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

test('while hosting, the server card saves the listen address and port through the application', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  expect((await app.invokeAs(page, 'main', 'remote_compute_set_role', { role: 'server' })).err).toBeUndefined();
  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  const card = page.getByRole('region', { name: 'Server', exact: true });
  const server = async () => ((await app!.invokeAs(page, 'main', 'remote_compute_state')).ok as { server: { listen_address: string; port: number } }).server;
  const listen = (await server()).listen_address;
  await expect(card.getByLabel('Listen address')).toHaveValue(listen);
  await expect(card.getByText('0 devices')).toBeVisible();

  await card.getByLabel('Port').fill('9123');
  await card.getByLabel('Port').blur();
  await expect.poll(server).toEqual(expect.objectContaining({ listen_address: listen, port: 9123 }));
  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await expect(card.getByLabel('Port')).toHaveValue('9123');
});

test('turning on Host as server asks before leaving loopback, and declining keeps 127.0.0.1', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await page.getByRole('switch', { name: 'Host as server' }).click();
  const ask = page.getByRole('alertdialog', { name: 'Listen on your network?' });
  await expect(ask).toContainText("locked to this server's identity");
  await ask.getByRole('button', { name: 'Keep on this computer only' }).click();
  await expect(ask).toBeHidden();
  const state = async () => (await app!.invokeAs(page, 'main', 'remote_compute_state')).ok as { role: string; server: { listen_address: string } };
  await expect.poll(state).toEqual(expect.objectContaining({ role: 'server', server: expect.objectContaining({ listen_address: '127.0.0.1' }) }));
  await expect(page.getByRole('region', { name: 'Server', exact: true }).getByLabel('Listen address')).toHaveValue('127.0.0.1');
});
