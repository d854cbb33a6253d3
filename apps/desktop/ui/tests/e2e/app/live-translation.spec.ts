import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect as baseExpect, test } from '@playwright/test';
import { TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { ProviderStub, stubTranslation } from '../support/providerStub';
import { PulseServer } from '../support/pulse';

// Steps wait on the kernel and the sound server: room for a busy machine.
const expect = baseExpect.configure({ timeout: 20_000 });

const session = new ModelSession();
let pulse: PulseServer;
let stub: ProviderStub;
test.beforeEach(async () => {
  pulse = await PulseServer.start();
  stub = await ProviderStub.start();
});
test.afterEach(async () => {
  await session.close();
  await pulse.stop();
  await stub.close();
});

test('live captions with translation on show the bilingual view, and export waits until every sentence is translated', async ({ page }) => {
  await session.open(page, undefined, { ...pulse.env, ...stub.env });
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  await live.getByRole('switch', { name: 'Translate' }).click();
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
});
