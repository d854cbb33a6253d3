import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { readHistoryDetail, readHistoryList } from '../../../src/app/history/entries';
import { TestApp } from '../support/app';
import { kernelUrl, untilModelResident } from '../support/kernel';
import { PulseServer } from '../support/pulse';
import { ENGINE_TESTS, scriptFolder } from '../support/scriptFolder';
import { fill, LOCALES, pattern } from '../support/texts';

// Voice ID against the real kernel: the wav2vec2 checkpoint that says the speaker fixtures'
// dialogue (voice a, then b, then a) as the default model, and the tiny trained speaker embedder
// and segmenter, all imported from the checkpoint folders the engine's tests use. In both
// languages, each with an application and library of its own.

async function importFolder(url: string, path: string): Promise<string> {
  const reply = await fetch(`${url}/v1/models/local/import`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }) });
  expect(reply.ok, await reply.clone().text()).toBe(true);
  return ((await reply.json()) as { installed: { model_id: string } }).installed.model_id;
}

// A committed tiny speaker network in a checkpoint folder of its own.
function speakerFolder(folder: string, weights: string): string {
  const dir = join(folder, weights.split('/')[0]!);
  mkdirSync(dir, { recursive: true });
  copyFileSync(join(ENGINE_TESTS, weights), join(dir, 'model.safetensors'));
  return dir;
}

// A speaker chip: the name's first character on its avatar, then the name.
const chipText = (name: string) => `${[...name][0]}${name}`;

for (const { locale, t } of LOCALES) {
  test.describe(locale, () => {
    test.describe.configure({ mode: 'serial' });
    test.use({ locale });
    let folder = '';
    let dialogue = '';
    let pulse: PulseServer | undefined;
    let app: TestApp;
    let url = '';

    test.beforeAll(async ({ browser }) => {
      test.setTimeout(120_000);
      folder = mkdtempSync(join(tmpdir(), 'vestral-ui-voice-id-'));
      dialogue = scriptFolder('vestral-ui-dialogue', 'wav2vec2/make_dialogue_checkpoint.py', ['speaker']);
      pulse = await PulseServer.start({ microphone: 'fifo' });
      app = await TestApp.start(pulse.env);
      // Reduced motion as the project's pages, which a page made here does not take by itself.
      const page = await browser.newPage({ locale, reducedMotion: 'reduce' });
      await page.goto(app.url('main'));
      await expect(page.locator('.titlebar .daemon')).not.toHaveText(/Starting|启动/, { timeout: 30_000 });
      url = await kernelUrl(app, page);
      const model = await importFolder(url, dialogue);
      await importFolder(url, speakerFolder(folder, 'wespeaker/tiny_embedder.safetensors'));
      await importFolder(url, speakerFolder(folder, 'pyannote/tiny_segmenter.safetensors'));
      const chosen = await fetch(`${url}/v1/models/default`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: model }) });
      expect(chosen.ok, await chosen.text()).toBe(true);
      await untilModelResident(url);
      await page.close();
    });

    test.afterAll(async () => {
      await app?.stop();
      await pulse?.stop();
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    const fixture = (name: string) => join(dialogue, 'speaker', name);

    async function open(page: Page): Promise<void> {
      await page.goto(app.url('main'));
      await expect(page.locator('.titlebar .daemon-dot.green')).toBeVisible({ timeout: 30_000 });
    }

    async function openVoiceId(page: Page): Promise<void> {
      await page.getByRole('button', { name: t['nav.settings'], exact: true }).click();
      await page.getByRole('button', { name: `${t['voiceId.title']} ${t['settings.manage']}`, exact: true }).click();
      await expect(page.locator('.voice-id-page')).toBeVisible();
      await expect(page.locator('.voice-id-page h1')).toHaveText(t['voiceId.title']);
    }

    // Name, colour and consent, then the sample's name.
    async function toSource(page: Page, name: string, sample: string): Promise<void> {
      await page.getByRole('button', { name: t['voiceId.add'] }).click();
      await page.getByRole('textbox', { name: t['voiceId.namePlaceholder'], exact: true }).fill(name);
      await page.getByRole('radio', { name: t['voiceId.color.green'] }).click();
      await page.locator('.voice-id-consent').click();
      await page.getByRole('button', { name: t['voiceId.next'] }).click();
      await page.getByPlaceholder(t['voiceId.sampleNamePlaceholder']).fill(sample);
    }

    const added = (page: Page, name: string) => page.getByRole('status').filter({ hasText: fill(t['voiceId.toast.added'], { name }) });
    const listed = async () => ((await (await fetch(`${url}/v1/voice-id/persons`)).json()) as { data: { display_name: string; person_id: string; revision: number; samples: unknown[] }[] }).data;

    test(`enrols a person from an imported recording (${locale})`, async ({ page }) => {
      await open(page);
      await openVoiceId(page);
      await expect(page.getByText(t['voiceId.empty'], { exact: false })).toBeVisible();

      await toSource(page, 'Ann', 'desk');
      await app.control(page, { op: 'dialog_answer', answer: [fixture('enrol_a.wav')] });
      await page.getByRole('button', { name: t['voiceId.importSample'] }).click();
      await expect(page.locator('.voice-id-page')).toHaveAttribute('data-enrollment-phase', 'review-ready');
      await page.getByRole('button', { name: t['voiceId.finish'] }).click();
      await expect(added(page, 'Ann')).toBeVisible({ timeout: 30_000 });
      await expect(page.locator('.voice-id-person', { hasText: 'Ann' })).toContainText(fill(t['voiceId.sampleCount'], { count: '1' }));

      expect((await listed()).map((p) => p.display_name)).toEqual(['Ann']);
      await expect(page.locator('.voice-id-person .voice-id-avatar.green')).toHaveCount(1);
    });

    test(`the dialogue transcribed with Voice ID names Ann; its other speaker, recorded as Bo, is matched to Bo in the history entry (${locale})`, async ({ page }) => {
      await open(page);
      await page.getByRole('button', { name: t['nav.transcribe'], exact: true }).click();
      await app.control(page, { op: 'dialog_answer', answer: [fixture('dialogue.wav')] });
      await page.getByRole('button', { name: t['transcribe.dropTitle'] }).click();
      await page.getByRole('switch', { name: t['transcribe.voiceIdLabel'] }).click();
      await page.getByRole('button', { name: t['transcribe.start'], exact: true }).click();
      await expect(page.getByRole('heading', { name: t['transcribe.transcriptTitle'] })).toBeVisible({ timeout: 90_000 });
      // A chip opens each row: the speakers are its chips in the order they first speak.
      const chips = page.locator('.speaker-chip');
      const speakers = async () => [...new Set(await chips.allTextContents())];
      const second = fill(t['speaker.n'], { n: '2' });
      await expect.poll(speakers).toEqual([chipText('Ann'), chipText(second)]);

      // Speaker 2's one turn is too short to enrol: the kernel's refusal shows in the sheet.
      await chips.filter({ hasText: second }).first().click();
      await page.getByRole('menuitemradio', { name: t['speakerId.action.new'] }).click();
      await page.getByRole('textbox', { name: t['voiceId.namePlaceholder'], exact: true }).fill('Cy');
      await page.locator('.speaker-action .voice-id-consent').click();
      await page.getByRole('button', { name: t['voiceId.next'] }).click();
      await expect(page.locator('.speaker-action [role=alert]')).toContainText(t['speakerId.error.newFailed']);
      await expect(page.locator('.speaker-action [role=alert]')).toContainText(pattern(t['voiceId.error.enrollmentTooShort'], { need: '10' }, { whole: false }));
      await page.getByRole('button', { name: t['common.cancel'] }).click();
      // The sheet leaves with its exit animation; its consent box must be gone before the next one.
      await expect(page.locator('.speaker-action')).toHaveCount(0);
      expect((await listed()).map((p) => p.display_name)).not.toContain('Cy');

      // The other voice enrolled by recording it through the microphone, then matched in the transcript.
      await openVoiceId(page);
      await toSource(page, 'Bo', 'headset');
      await page.getByRole('button', { name: t['voiceId.recordHere'] }).click();
      await page.getByRole('button', { name: t['voiceId.start'] }).click();
      await expect(page.locator('.voice-id-page')).toHaveAttribute('data-enrollment-phase', 'recording');
      void pulse!.speak(fixture('enrol_b.wav'));
      await expect(page.getByText(t['voiceId.voiceDetected'])).toBeVisible({ timeout: 10_000 });
      await expect(page.locator('.voice-id-page')).toHaveAttribute('data-enrollment-phase', 'review-ready', { timeout: 40_000 });
      await page.getByRole('button', { name: t['voiceId.finish'] }).click();
      await expect(added(page, 'Bo')).toBeVisible({ timeout: 30_000 });

      await page.getByRole('button', { name: t['nav.transcribe'], exact: true }).click();
      await chips.filter({ hasText: second }).first().click();
      await page.getByRole('menuitemradio', { name: t['speakerId.action.change'] }).click();
      const bo = (await listed()).find((p) => p.display_name === 'Bo')!;
      await page.getByRole('combobox', { name: t['speakerId.personLabel'] }).selectOption(bo.person_id);
      await page.getByRole('button', { name: t['voiceId.next'] }).click();
      await expect.poll(speakers).toEqual([chipText('Ann'), chipText('Bo')]);

      const list = readHistoryList(await (await fetch(`${url}/v1/history`)).json());
      const detail = readHistoryDetail(await (await fetch(`${url}/v1/history/${encodeURIComponent(list.entries[0]!.id)}`)).json());
      const matched = new Set(detail.segments.filter((s) => s.personId === bo.person_id).map((s) => s.speakerLabel));
      expect([...matched]).toEqual(['SPEAKER_01']);
    });

    test(`a rename at a revision changed elsewhere shows the conflict and the refreshed name (${locale})`, async ({ page }) => {
      await open(page);
      await openVoiceId(page);
      const ann = (await listed()).find((p) => p.display_name === 'Ann')!;
      await page.locator('.voice-id-person', { hasText: 'Ann' }).click();
      const changed = await fetch(`${url}/v1/voice-id/persons/${ann.person_id}`, {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json', 'If-Match': `"${ann.revision}"` },
        body: JSON.stringify({ display_name: 'Anna' }),
      });
      expect(changed.ok, await changed.text()).toBe(true);
      await page.locator('.voice-id-profile-name').click();
      await page.locator('.voice-id-inline-input').fill('Annie');
      await page.locator('.voice-id-inline-input').press('Enter');
      await expect(page.locator('.voice-id-note')).toHaveText(t['voiceId.conflict']);
      await expect(page.locator('.voice-id-profile-name')).toHaveText('Anna');
      expect((await listed()).find((p) => p.person_id === ann.person_id)?.display_name).toBe('Anna');
    });
  });
}
