import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { kernelHistoryIds } from '../support/kernel';
import { PrivateKeyring } from '../support/keyring';
import { ModelSession } from '../support/modelSession';
import { ProviderStub, stubTranslation } from '../support/providerStub';

// The user's own OpenAI-compatible service, set up in Settings: its key goes to the Secret
// Service of a private session bus, and a translation of a transcript goes out with it to a
// loopback chat server.
const session = new ModelSession();
let stub: ProviderStub;
let keyring: PrivateKeyring;
test.beforeEach(async () => {
  stub = await ProviderStub.start();
  keyring = await PrivateKeyring.start();
});
test.afterEach(async () => {
  await session.close();
  await keyring.stop();
  await stub.close();
});

const SECRET = 'sk-vestral-test-5f2c9e';

test('a chat service keeps its key in the Secret Service, never in the settings, and translates a transcript with it', async ({ page }) => {
  test.slow(); // a kernel, a transcription and a translation
  await session.open(page, undefined, { ...stub.env, ...keyring.env });

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Add a service…' }).click();
  const form = page.getByRole('form', { name: 'Add a service' });
  await form.getByLabel('Name', { exact: true }).fill('My chat');
  await form.getByLabel('Address', { exact: true }).fill(`${stub.origin}/v1`);
  await form.getByLabel('Model name', { exact: true }).fill('small');
  await form.getByLabel('Target language', { exact: true }).selectOption({ label: 'German' });
  await form.getByLabel('API key', { exact: true }).fill(SECRET);
  await form.getByRole('button', { name: 'Save' }).click();
  const list = page.getByRole('list', { name: 'Your services' });
  await expect(list.getByRole('listitem')).toContainText(['My chat']);
  await expect(list.getByText('Key saved')).toBeVisible();

  // The key is in the keyring; the settings the application keeps name only its reference.
  expect(keyring.secrets('dev.vestral.desktop.text-provider').some((s) => s.includes(SECRET))).toBe(true);
  const profiles = JSON.parse(session.app!.localSettings()?.['vestral.textTransform.profiles'] ?? '[]') as { label: string; credentialRef?: string }[];
  expect(profiles.find((p) => p.label === 'My chat')?.credentialRef).toMatch(/^keychain:\/\/dev\.vestral\.desktop\.text-provider\/openai_compatible:/);
  expect(readFileSync(join(session.app!.home, 'desktop-local-settings.json'), 'utf8')).not.toContain(SECRET);
  expect(await page.evaluate((secret) => Object.values(localStorage).some((v) => v.includes(secret)), SECRET)).toBe(false);

  await page.getByRole('combobox', { name: 'Translation service' }).selectOption({ label: 'My chat' });

  // A transcript translated through it: the request carries the key from the keyring.
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();
  const source = session.sample('s3_sentence.wav', 'talk.wav');
  await session.app!.control(page, { op: 'dialog_answer', answer: [source] });
  await page.getByRole('button', { name: 'Drop an audio or video file here' }).click();
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Transcript' })).toBeVisible({ timeout: 60_000 });
  expect(await kernelHistoryIds(session.url)).toHaveLength(1);
  await page.getByRole('button', { name: 'Translate', exact: true }).click();
  await expect(page.locator('.transcribe-derived-text')).toHaveText(stubTranslation('that book looks'), { timeout: 30_000 });
  expect(stub.requests.map((r) => [r.path, r.authorization])).toEqual([['/v1/chat/completions', `Bearer ${SECRET}`]]);
});
