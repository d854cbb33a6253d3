import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { translate, type TextKey } from '../../../src/shared/i18n';
import { TestApp } from '../support/app';
import { TINY_WHISPER } from '../support/kernel';

let app: TestApp | undefined;
let work: string | undefined;
test.afterEach(async () => {
  await app?.stop();
  app = undefined;
  if (work) rmSync(work, { recursive: true, force: true });
  work = undefined;
});

// A screenshot kept with the run's results, for a person to look at.
const keep = (page: Page, name: string) => page.screenshot({ path: test.info().outputPath(`${name}.png`), fullPage: true });

// Latin words left in a Chinese text once the names it quotes are taken out.
const englishWords = (text: string, names: string[]) => names.reduce((s, n) => s.split(n).join(''), text).match(/[A-Za-z]{3,}/g) ?? [];

for (const locale of ['en', 'zh-CN'] as const) {
  const words = (key: TextKey, vars?: Record<string, string>) => translate(locale, key, vars);

  test(`a fresh home without a catalogue gets a model from a checkpoint folder in onboarding and transcribes with it (${locale})`, async ({ page }) => {
    test.slow(); // a fresh kernel, a conversion and a transcription
    work = mkdtempSync(join(tmpdir(), 'vestral-ui-disk-'));
    const unsupported = join(work, 'bert-base');
    mkdirSync(unsupported);
    writeFileSync(join(unsupported, 'config.json'), JSON.stringify({ model_type: 'bert' }));
    const clip = join(work, 'number.wav');
    copyFileSync(join(TINY_WHISPER, 'samples', 's2_number.wav'), clip);

    await page.addInitScript((l) => localStorage.setItem('vestral-locale', l), locale);
    app = await TestApp.start({}, undefined, { onboarded: false });
    await page.goto(app.url('main'));

    // Onboarding's model step says why nothing can be downloaded and offers the two ways in.
    const fromDisk = page.getByRole('region', { name: words('models.fromDisk.title') });
    await expect(fromDisk.getByRole('status').first()).toHaveText(new RegExp(`${words('models.catalog.none')}|${words('models.catalog.unreachable')}`), { timeout: 30_000 });
    await expect(fromDisk.getByRole('button', { name: words('models.catalogRetry') })).toBeVisible();
    await expect(fromDisk.getByRole('button', { name: words('models.fromDisk.installFile') })).toBeVisible();
    await keep(page, `onboarding-no-catalog-${locale}`);

    // A folder of a family the kernel cannot import: the kernel's reason, in the page's language.
    await app.control(page, { op: 'dialog_answer', answer: [unsupported] });
    await fromDisk.getByRole('button', { name: words('models.fromDisk.importFolder') }).click();
    const refusal = fromDisk.getByRole('alert');
    await expect(refusal.locator('p').first()).toHaveText(words('models.fromDisk.error.unsupportedFamily', { family: 'bert' }), { timeout: 30_000 });
    if (locale === 'zh-CN') expect(englishWords((await refusal.locator('p').first().textContent()) ?? '', ['bert'])).toEqual([]);

    // The tiny Whisper checkpoint folder: converted, installed and made the default.
    await app.control(page, { op: 'dialog_answer', answer: [TINY_WHISPER] });
    await fromDisk.getByRole('button', { name: words('models.fromDisk.importFolder') }).click();
    await expect(fromDisk.getByText(words('models.fromDisk.doneDefault', { name: 'tiny-whisper' }))).toBeVisible({ timeout: 60_000 });
    await expect(fromDisk.getByRole('alert')).toHaveCount(0);

    await page.getByRole('button', { name: words('common.continue') }).click();
    await page.getByRole('button', { name: words('common.skip') }).click();
    await expect(page.locator('.titlebar .model-chip')).toContainText('tiny-whisper', { timeout: 30_000 });

    // The Models page's Browse tab says the same and keeps the way in.
    await page.locator('.nav-item').nth(3).click();
    await page.getByRole('tab', { name: new RegExp(words('models.browse')) }).click();
    await expect(page.getByRole('region', { name: words('models.fromDisk.title') }).getByRole('button', { name: words('models.fromDisk.importFolder') })).toBeVisible();
    await keep(page, `browse-no-catalog-${locale}`);

    // A file transcribed with the imported model.
    await page.locator('.nav-item').nth(0).click();
    await app.control(page, { op: 'dialog_answer', answer: [clip] });
    await page.locator('.transcribe-drop').click();
    await page.locator('.transcribe-start .btn.primary').click();
    await expect(page.locator('.transcribe-result')).toContainText('seven thousand six hundred and twenty six', { timeout: 90_000 });
  });
}
