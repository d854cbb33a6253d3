import { basename } from 'node:path';
import { expect, test } from '@playwright/test';
import { readHistoryList } from '../../../src/app/history/entries';
import { importCtcAligner } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { LOCALES, startingWith } from '../support/texts';

// Whisper writes an approximate timeline; with the seeded wav2vec2 CTC pack installed beside it,
// switching the transcript to subtitles refines it through the kernel and the history entry keeps
// the result. In both languages.

for (const { locale, t } of LOCALES) {
  // An application of its own: its windows take the language its first one chose.
  test.describe(locale, () => {
    test.use({ locale });
    const session = new ModelSession();
    test.afterAll(() => session.close());

    test(`a Whisper transcript made with the timeline off is refined with the CTC pack on switching to subtitles and stored as precise (${locale})`, async ({ page }) => {
      test.setTimeout(120_000);
      await session.open(page);
      await importCtcAligner(session.url);

      const source = session.sample('s2_number.wav', 'number.wav');
      await page.getByRole('button', { name: t['nav.transcribe'], exact: true }).click();
      await session.app!.control(page, { op: 'dialog_answer', answer: [source] });
      await page.getByRole('button', { name: t['transcribe.dropTitle'] }).click();
      await expect(page.getByTestId('media-preview')).toContainText(basename(source));
      await page.getByRole('radio', { name: startingWith(t['transcribe.timelinePrecision.off']) }).click();
      await page.getByRole('button', { name: t['transcribe.start'], exact: true }).click();
      await expect(page.getByRole('heading', { name: t['transcribe.transcriptTitle'] })).toBeVisible({ timeout: 60_000 });
      await page.getByRole('radio', { name: t['transcribe.view.subtitle'] }).click();

      await expect(page.getByText(t['transcribe.timeline.refineSuccess'])).toBeVisible({ timeout: 60_000 });
      await expect(page.locator('.transcribe-timeline-banner')).toHaveCount(0);

      const list = readHistoryList(await (await fetch(`${session.url}/v1/history`)).json());
      const entry = (await (await fetch(`${session.url}/v1/history/${encodeURIComponent(list.entries[0]!.id)}`)).json()) as { timeline_quality?: string };
      expect(entry.timeline_quality).toBe('forced_aligned');
    });
  });
}
