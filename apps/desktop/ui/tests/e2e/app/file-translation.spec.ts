import { basename } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { getDerivedText, grantHistoryContent, type Invoke } from '../../../src/app/history/derivedText';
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

test('a rate-limited or malformed reply keeps the original and says why in the interface language; then the translated track shows and is stored as a version', async ({ page }) => {
  await session.open(page, undefined, stub.env);
  await transcribed(page);
  const id = await newestId();
  const detail = await detailOf(id);
  const text = readTranscriptBody(detail.transcript!.rawText).text;
  const translate = page.getByRole('button', { name: 'Translate', exact: true });

  stub.mode = 'rate_limited';
  await translate.click();
  await expect(page.locator('.transcribe-footer').getByRole('status')).toHaveText('The translation service is busy. Try again in a moment. The original transcript was kept.', { timeout: 20_000 });
  // Three tries of the free endpoint, then the original stays.
  expect(stub.requests.map((r) => r.path.split('?')[0])).toEqual(Array(3).fill('/translate/translatetext'));
  await expect(page.getByRole('radio', { name: 'Translation' })).toHaveCount(0);
  expect(await derivedVersions(page, id)).toEqual([]);

  // A body that is not the service's shape is named as such; the original stays.
  stub.mode = 'malformed';
  await translate.click();
  await expect(page.locator('.transcribe-footer').getByRole('status')).toHaveText('The translation service answered with an error or a reply that could not be read. The original transcript was kept.');
  await expect(page.getByRole('radio', { name: 'Translation' })).toHaveCount(0);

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

// Between the run's reply and the page's read of the stored entry, the entry becomes forced-aligned
// through the kernel's transcript route, so the page holds a transcript with a reliable timeline.
async function seedForcedAlignedOnRead(page: Page): Promise<{ seeded: Promise<string> }> {
  let done: (id: string) => void = () => undefined;
  const seeded = new Promise<string>((resolve) => (done = resolve));
  let pending = false;
  await page.routeWebSocket(/\/ipc\?token=/, (ws) => {
    const server = ws.connectToServer();
    let order = Promise.resolve();
    ws.onMessage((message) => {
      order = order.then(async () => {
        const call = typeof message === 'string' ? (JSON.parse(message) as { cmd?: string; payload?: { clientConfig?: { method: string; url: string } } }) : {};
        const read = call.cmd === 'plugin:http|fetch' && call.payload?.clientConfig?.method === 'GET' ? /\/v1\/history\/([^/?]+)$/.exec(call.payload.clientConfig.url) : null;
        if (read && !pending) {
          pending = true;
          const id = decodeURIComponent(read[1]!);
          const detail = await detailOf(id);
          const text = readTranscriptBody(detail.transcript!.rawText).text;
          // Two aligned halves of the words, at whole milliseconds as an aligner writes them.
          const ms = (seconds: number) => Math.round(seconds * 1000) / 1000;
          const words = text.split(/\s+/);
          const half = Math.ceil(words.length / 2);
          const { start, end } = { start: detail.segments[0]!.start, end: detail.segments.at(-1)!.end };
          const middle = ms((start + end) / 2);
          const segments = [
            { start: ms(start), end: middle, text: words.slice(0, half).join(' ') },
            { start: middle, end: ms(end), text: words.slice(half).join(' ') },
          ];
          const replaced = await fetch(`${session.url}/v1/history/${encodeURIComponent(id)}/transcript`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'If-Match': `"${detail.revision}"` },
            body: JSON.stringify({ text, segments, timeline_quality: 'forced_aligned' }),
          });
          expect(replaced.ok, await replaced.clone().text()).toBe(true);
          done(id);
        }
        server.send(message);
      });
    });
  });
  return { seeded };
}

test('a forced-aligned entry takes the timed path: every cue through the service, stored with its cue ids and shown as subtitles', async ({ page }) => {
  const { seeded } = await seedForcedAlignedOnRead(page);
  await session.open(page, undefined, stub.env);
  stub.mode = 'ok';
  stub.requests.length = 0;
  await transcribed(page);
  const id = await seeded;
  const detail = await detailOf(id);
  expect(detail.timelineQuality).toBe('forced_aligned');
  const cues = detail.segments.map((s) => s.text.trim().replace(/\s+/g, ' '));
  expect(cues).toHaveLength(2);

  await page.getByRole('button', { name: 'Translate', exact: true }).click();
  await expect(page.getByRole('radio', { name: 'Translation' })).toBeChecked({ timeout: 20_000 });
  await expect(page.getByRole('radio', { name: 'Subtitles' })).toBeChecked();
  expect(stub.requests.map((r) => r.text)).toEqual(cues);
  for (const cue of cues) await expect(page.getByText(stubTranslation(cue), { exact: true })).toBeVisible();

  const versions = await derivedVersions(page, id);
  expect(versions).toEqual([expect.objectContaining({ version: 1, sourceRevision: detail.revision, operation: 'translate' })]);
  // Read back as History reads it: the grant, then the record, checked field by field.
  const call: Invoke = async (cmd, args) => {
    const reply = await session.app!.invokeAs(page, 'main', cmd, args);
    if (reply.err !== undefined) throw new Error(JSON.stringify(reply.err));
    return reply.ok;
  };
  const selection = { historyId: id, sourceId: `history:${id}`, storage: 'daemon' as const, historyRevision: detail.revision!, sourceRevision: detail.revision! };
  const granted = await grantHistoryContent(selection, versions[0]!, call);
  const record = await getDerivedText(granted.contentGrant, call);
  expect(record.content.kind).toBe('timed_translation');
  const stored = record.content.kind === 'timed_translation' ? record.content.cues : [];
  expect(stored.map((c) => c.translatedText)).toEqual(cues.map(stubTranslation));
  expect(stored.map((c) => c.id)).toEqual([expect.stringMatching(/^cue-v1-cue-set-[0-9a-f]{64}-cue-0001$/), expect.stringMatching(/-cue-0002$/)]);
});
