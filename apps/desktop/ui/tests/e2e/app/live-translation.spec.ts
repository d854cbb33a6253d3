import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect as baseExpect, test } from '@playwright/test';
import { BUILTIN_PROFILES, PROFILES_KEY, WORKFLOW_KEYS } from '../../../src/app/textTransform/profiles';
import { TINY_WHISPER } from '../support/kernel';
import { PrivateKeyring } from '../support/keyring';
import { ModelSession } from '../support/modelSession';
import { ProviderStub, stubTranslation } from '../support/providerStub';
import { PulseServer } from '../support/pulse';

// Steps wait on the kernel and the sound server: room for a busy machine.
const expect = baseExpect.configure({ timeout: 20_000 });

const session = new ModelSession();
let pulse: PulseServer;
let stub: ProviderStub;
let keyring: PrivateKeyring;
test.beforeEach(async () => {
  pulse = await PulseServer.start();
  stub = await ProviderStub.start();
  keyring = await PrivateKeyring.start();
});
test.afterEach(async () => {
  await session.close();
  await pulse.stop();
  await stub.close();
  await keyring.stop();
});

test('live captions through an OpenAI-compatible profile show the bilingual view, export waits until every sentence is translated, and the key reaches only the service', async ({ page }) => {
  await session.open(page, undefined, { ...pulse.env, ...stub.env, ...keyring.env });
  // The user's own chat server on loopback (accepted by this test build only), its key in the keyring.
  const app = session.app!;
  const key = 'sk-stand-in-7f3a9c';
  const endpoint = `${stub.origin}/v1`;
  const saved = await app.invokeAs(page, 'main', 'text_provider_set_credential', { request: { provider: 'openai_compatible', profileId: 'work-llm', secret: key, baseUrl: endpoint } });
  expect(saved.err).toBeUndefined();
  const { credentialRef } = saved.ok as { credentialRef: string };
  const profile = { id: 'work-llm', label: 'Work LLM', operation: 'translate', provider: 'openai_compatible', endpoint, model: 'stand-in', credentialRef, sourceLanguage: 'auto', targetLanguage: 'de' };
  for (const [name, value] of [[PROFILES_KEY, JSON.stringify([...BUILTIN_PROFILES, profile])], [WORKFLOW_KEYS.live, 'work-llm']] as const) {
    expect((await app.invokeAs(page, 'main', 'desktop_local_settings_set', { key: name, value })).err).toBeUndefined();
  }
  await page.reload();
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  await expect(live.getByRole('switch', { name: 'Translate' })).toHaveAttribute('aria-checked', 'true');
  await expect(live.getByRole('radio', { name: 'Bilingual' })).toBeChecked();

  stub.hold();
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await pulse.play(join(TINY_WHISPER, 'samples', 's2_number.wav'));
  await expect.poll(() => stub.requests.length, { timeout: 30_000 }).toBeGreaterThan(0);
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();

  // A sentence still waits for the service: nothing can be exported yet.
  const rows = live.locator('.live-bilingual-row');
  const exportButton = live.getByRole('button', { name: 'Export History' });
  await expect(exportButton).toBeDisabled();
  stub.release();
  await expect(exportButton).toBeEnabled();

  expect(new Set(stub.requests.map((r) => `${r.path} ${r.authorization}`))).toEqual(new Set([`/v1/chat/completions Bearer ${key}`]));
  const sources = stub.requests.map((r) => r.text);
  const shown = await rows.evaluateAll((all) => all.map((row) => [...row.querySelectorAll('[role=cell]')].map((c) => c.textContent?.trim())));
  expect(shown).toEqual(sources.map((text) => [text, stubTranslation(text)]));

  const target = join(session.work!, 'live.txt');
  await session.app!.control(page, { op: 'dialog_answer', answer: [target] });
  await exportButton.click();
  await expect(live.locator('.live-note')).toHaveText('Transcript exported: live.txt');
  const exported = readFileSync(target, 'utf8');
  for (const text of sources) {
    expect(exported).toContain(text);
    expect(exported).toContain(stubTranslation(text));
  }

  expect(keyring.secrets('dev.vestral.desktop.text-provider').join('\n')).toContain(key);
  expect(JSON.stringify(app.localSettings())).toContain(credentialRef);
  expect(JSON.stringify(app.localSettings())).not.toContain(key);
  expect(app.log()).not.toContain(key);
  expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain(key);
});
