import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';
import { importTinyWhisper, kernelUrl } from '../support/kernel';

let app: TestApp | undefined;

// The kernel's stored preferences, read from whichever kernel runs now (a download-source change
// restarts it); null while none answers.
async function storedPreferences(page: Page): Promise<Record<string, unknown> | null> {
  const endpoint = (await app!.invokeAs(page, 'main', 'daemon_endpoint')).ok as { url: string } | undefined;
  if (!endpoint) return null;
  try {
    return ((await (await fetch(`${endpoint.url}/v1/config`)).json()) as { preferences: Record<string, unknown> }).preferences;
  } catch {
    return null;
  }
}
test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

test('the appearance chosen in Settings is stored by the kernel and holds after a reload', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const appearance = page.getByRole('radiogroup', { name: 'Appearance' });
  await expect(appearance.getByRole('radio', { name: 'Auto' })).toHaveAttribute('aria-checked', 'true');
  await expect(appearance.getByRole('radio', { name: 'Dark' })).toBeEnabled();
  await appearance.getByRole('radio', { name: 'Dark' }).click();
  await expect(page.locator('.app-root')).toHaveClass(/\bdark\b/);

  await expect.poll(async () => (await storedPreferences(page))?.theme).toBe('dark');
  expect(await storedPreferences(page)).toMatchObject({ theme: 'dark', accent_color: '#2fa663', density: 'comfortable', tray_icon: true, launch_at_login: false });

  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(page.getByRole('radiogroup', { name: 'Appearance' }).getByRole('radio', { name: 'Dark' })).toHaveAttribute('aria-checked', 'true', { timeout: 30_000 });
  await expect(page.locator('.app-root')).toHaveClass(/\bdark\b/);
});

test('the Voice ID segmenter and embedder chosen in Settings are stored by the kernel and shown again after a reload', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const segmenter = page.getByRole('radiogroup', { name: 'Speaker segmentation' });
  const embedder = page.getByRole('radiogroup', { name: 'Voice signatures' });
  await expect(segmenter.getByRole('radio', { name: 'Auto' })).toHaveAttribute('aria-checked', 'true');
  await expect(embedder.getByRole('radio', { name: 'ReDimNet2' })).toHaveAttribute('aria-checked', 'true');
  await segmenter.getByRole('radio', { name: 'Standard' }).click();
  await expect.poll(async () => (await storedPreferences(page))?.voice_id_segmenter).toBe('segmentation_3_0');
  await embedder.getByRole('radio', { name: 'WeSpeaker' }).click();
  await expect.poll(async () => (await storedPreferences(page))?.voice_id_embedder).toBe('wespeaker');

  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(page.getByRole('radiogroup', { name: 'Voice signatures' }).getByRole('radio', { name: 'WeSpeaker' })).toHaveAttribute('aria-checked', 'true', { timeout: 30_000 });
  await expect(page.getByRole('radiogroup', { name: 'Speaker segmentation' }).getByRole('radio', { name: 'Standard' })).toHaveAttribute('aria-checked', 'true');
});

test('hot words imported from a picked file reach the kernel, and the export writes them one per line', async ({ page }) => {
  app = await TestApp.start();
  const source = join(app.home, 'words.txt');
  writeFileSync(source, 'alpha,beta\nAlpha');
  const target = join(app.home, 'hot-words.txt');
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await page.getByRole('button', { name: 'Manage', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Hot Words' })).toBeVisible();

  await app.control(page, { op: 'dialog_answer', answer: [source] });
  await page.getByRole('button', { name: 'Import' }).click();
  await expect(page.getByText('2 words ready')).toBeVisible();
  await expect.poll(async () => (await storedPreferences(page))?.hotwords).toEqual(['alpha', 'beta']);

  await app.control(page, { op: 'dialog_answer', answer: [target] });
  await page.getByRole('button', { name: 'Export' }).click();
  await expect.poll(() => (existsSync(target) ? readFileSync(target, 'utf8') : null)).toBe('alpha\nbeta');
  await page.locator('.hotwords-back').click();
  await expect(page.locator('.nav-item.active')).toHaveText('Settings');
});

test('threads the kernel does not apply are shown with its reason; a Hugging Face token the credential store refuses is not shown as saved and never reaches the log', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  // This kernel keeps its own thread count: the hint is stored only, so the control rests.
  await expect(page.getByText('Stored in preferences only. No model is loaded yet.')).toBeVisible();
  await expect(page.getByRole('radiogroup', { name: 'Inference threads' }).getByRole('radio', { name: '8' })).toBeDisabled();

  const token = 'hf_abcdefghijklmnopqrstuv';
  await page.getByRole('button', { name: 'Add token' }).click();
  await page.getByLabel('Hugging Face token').fill(token);
  await page.keyboard.press('Enter');
  // The test machine has no secret service, so the application refuses to store the token: the
  // refusal shows and the token stays in its field for another try.
  const refusal = page.getByRole('alert').filter({ hasText: 'Something went wrong.' });
  await expect(refusal).toBeVisible();
  await expect(refusal).not.toContainText(token);
  await expect(page.getByLabel('Hugging Face token')).toHaveValue(token);
  await expect(page.getByText('Token saved')).toHaveCount(0);
  expect((await app!.invokeAs(page, 'main', 'daemon_hf_token_present')).ok).not.toBe(true);
  expect(app!.log()).not.toContain(token);
});

// Every key of the record the front end writes.
const RECORD_KEYS = [
  'version', 'language', 'inference_threads', 'execution_target', 'diarize', 'voice_id_segmenter', 'word_timestamps', 'auto_save', 'launch_at_login',
  'tray_icon', 'output_dir', 'dictation_shortcut', 'push_to_talk', 'hotwords', 'quant_preference', 'history_retention', 'idle_unload', 'theme',
  'accent_color', 'density',
];

test('appearance, saved history and the app language chosen in Settings are stored and shown again after a restart', async ({ page }) => {
  app = await TestApp.start();
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('radiogroup', { name: 'Appearance' }).getByRole('radio', { name: 'Dark' }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await page.getByRole('button', { name: 'Saved history' }).click();
  await page.getByRole('menuitemradio', { name: 'Last 30 days' }).click();
  await expect.poll(async () => (await storedPreferences(page))?.history_retention).toBe('month');
  const stored = (await storedPreferences(page))!;
  expect(Object.keys(stored)).toEqual(expect.arrayContaining(RECORD_KEYS));
  expect(stored).toMatchObject({ theme: 'dark', history_retention: 'month', language: 'auto' });
  await page.getByLabel('App Language').selectOption('zh-CN');
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await expect.poll(() => app!.localSettings()?.['vestral-locale']).toBe('zh-CN');

  // A new run of the application on the same home: a new page origin, so nothing comes from
  // the old page's storage.
  app = await app!.relaunch();
  await page.goto(app.url('main'));
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await expect(page.getByRole('radiogroup', { name: '外观' }).getByRole('radio', { name: '深色' })).toHaveAttribute('aria-checked', 'true', { timeout: 30_000 });
  await expect(page.getByLabel('应用语言')).toHaveValue('zh-CN');
  await page.getByRole('button', { name: '高级设置' }).click();
  await expect(page.getByRole('button', { name: '保存的历史记录' })).toContainText('最近 30 天');
});

// Every models-folder progress event the page receives on its bridge socket.
const recordMigrationEvents = () => {
  const seen: unknown[] = [];
  (window as unknown as { __migration: unknown[] }).__migration = seen;
  const Native = WebSocket;
  window.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener('message', (e) => {
        if (typeof e.data !== 'string') return;
        const msg = JSON.parse(e.data) as { event?: string; payload?: string };
        if (msg.event === 'vestral://models-dir-migration-progress') seen.push(JSON.parse(msg.payload!));
      });
    }
  };
};

test('a models folder picked in Settings: the move reports progress, the pack lands there and the restarted kernel still lists it', async ({ page }) => {
  app = await TestApp.start();
  await page.addInitScript(recordMigrationEvents);
  await page.goto(app.url('main'));
  await expect(page.locator('.titlebar .daemon')).toHaveText('No model', { timeout: 30_000 });
  const before = await kernelUrl(app, page);
  const { pull } = await importTinyWhisper(before);
  const target = join(app.home, 'moved-models');
  mkdirSync(target);

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  await app.control(page, { op: 'dialog_answer', answer: [target] });
  await page.getByRole('button', { name: 'Change…' }).click();
  await expect(page.getByText(target, { exact: true })).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole('button', { name: 'Change…' })).toBeEnabled({ timeout: 30_000 });

  const events = await page.evaluate(() => (window as unknown as { __migration: { filesDone: number; filesTotal: number }[] }).__migration);
  expect(events.length).toBeGreaterThan(0);
  expect(events[events.length - 1]!.filesDone).toBe(events[events.length - 1]!.filesTotal);
  // A new kernel, reading the packs from the new folder.
  await expect.poll(async () => (await kernelUrl(app!, page)) !== before, { timeout: 30_000 }).toBe(true);
  await expect
    .poll(async () => {
      try {
        const list = (await (await fetch(`${await kernelUrl(app!, page)}/v1/models/local`)).json()) as { data: { pull: string; path?: string }[] };
        return list.data.find((e) => e.pull === pull)?.path?.startsWith(`${target}/`) ?? false;
      } catch {
        return false;
      }
    }, { timeout: 30_000 })
    .toBe(true);
});

test.describe('with a Chinese web view', () => {
  test.use({ locale: 'zh-CN' });

  test('the China acceleration switch sets the download source through its command', async ({ page }) => {
    app = await TestApp.start();
    await page.goto(app.url('main'));
    await expect(page.locator('.titlebar .daemon')).toHaveText('无模型', { timeout: 30_000 });
    // Nothing stored and a Chinese web view: the switch starts on, and the source follows it at
    // start, before Settings is opened.
    const source = async () => (await app!.invokeAs(page, 'main', 'daemon_download_source')).ok;
    await expect.poll(source, { timeout: 30_000 }).toMatch(/^(china|hf-mirror)$/);
    const on = (await source()) as string;
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('button', { name: '高级设置' }).click();
    const toggle = page.getByRole('switch', { name: '中国大陆加速' });
    await expect(toggle).toHaveAttribute('aria-checked', 'true');
    await toggle.click();
    await expect.poll(source, { timeout: 30_000 }).toBe(on === 'china' ? 'global' : 'hf');
    expect(await page.evaluate(() => localStorage.getItem('vestral-china-accel'))).toBe('0');
  });
});
