import { basename } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { readHistoryDetail } from '../../../src/app/history/entries';
import { readTranscriptBody } from '../../../src/app/transcript/parse';
import { kernelHistoryIds } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { ProviderStub, stubTranslation } from '../support/providerStub';

// Translate on a finished transcript, through the default service (Microsoft's free endpoint)
// answered by a loopback HTTPS stand-in.
const session = new ModelSession();
let stub: ProviderStub;
test.beforeAll(async () => {
  stub = await ProviderStub.start();
});
test.afterEach(() => session.endTest());
test.afterAll(async () => {
  await session.close();
  await stub.close();
});

async function transcribed(page: Page): Promise<void> {
  const source = session.sample('s3_sentence.wav', 'talk.wav');
  await session.app!.control(page, { op: 'dialog_answer', answer: [source] });
  await page.getByRole('button', { name: 'Drop an audio or video file here' }).click();
  await expect(page.getByTestId('media-preview')).toContainText(basename(source));
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Transcript' })).toBeVisible({ timeout: 60_000 });
}

const detailOf = async (id: string) => readHistoryDetail(await (await fetch(`${session.url}/v1/history/${encodeURIComponent(id)}`)).json());

async function derivedVersions(page: Page, id: string) {
  const listed = await session.app!.invokeAs(page, 'main', 'derived_text_list', { scopeId: `history:${id}` });
  expect(listed.err).toBeUndefined();
  return listed.ok as { trackId: string; version: number; sourceRevision: number; operation: string }[];
}

const newestId = async () => (await kernelHistoryIds(session.url))[0]!;

test('a rate-limited reply keeps the original with the provider text; then the translated track shows and is stored as a version', async ({ page }) => {
  await session.open(page, undefined, stub.env);
  await transcribed(page);
  const id = await newestId();
  const detail = await detailOf(id);
  const text = readTranscriptBody(detail.transcript!.rawText).text;
  const translate = page.getByRole('button', { name: 'Translate', exact: true });

  stub.mode = 'rate_limited';
  await translate.click();
  await expect(page.locator('.transcribe-footer').getByRole('status')).toHaveText(/rate limit|too many/i, { timeout: 20_000 });
  // Three tries of the free endpoint, then the original stays.
  expect(stub.requests.map((r) => r.path.split('?')[0])).toEqual(Array(3).fill('/translate/translatetext'));
  await expect(page.getByRole('radio', { name: 'Translation' })).toHaveCount(0);
  expect(await derivedVersions(page, id)).toEqual([]);

  stub.mode = 'ok';
  stub.requests.length = 0;
  await translate.click();
  await expect(page.locator('.transcribe-derived-text')).toHaveText(stubTranslation(text));
  // The transcript's own text went out, never the kernel's reply body.
  expect(stub.requests.map((r) => r.text)).toEqual([text]);
  await page.getByRole('radio', { name: 'Original' }).click();
  await expect(page.locator('.transcript-text').first()).toBeVisible();
  expect(await derivedVersions(page, id)).toEqual([
    expect.objectContaining({ trackId: 'microsoft-free-translate', version: 1, sourceRevision: detail.revision, operation: 'translate' }),
  ]);
});
