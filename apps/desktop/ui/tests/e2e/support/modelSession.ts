import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, type Page } from '@playwright/test';
import { TestApp } from './app';
import { importTinyWhisper, kernelUrl, TINY_WHISPER, untilModelResident } from './kernel';

// The application with the tiny checkpoint as its loaded model, and a folder of the test's own
// for source files; both end with close(). A file whose tests do not need a process of their own
// ends each test with endTest() and the file with close(): its later tests open the same application.
export class ModelSession {
  app?: TestApp;
  work?: string;
  url = '';
  pull = '';

  // `env` adds to the application's environment.
  async open(page: Page, locale?: string, env: Record<string, string> = {}): Promise<void> {
    if (locale) await page.addInitScript((l) => localStorage.setItem('vestral-locale', l), locale);
    const started = this.app !== undefined;
    this.app ??= await TestApp.start(env);
    await page.goto(this.app.url('main'));
    await expect(page.locator('.titlebar .daemon')).not.toHaveText(/Starting|启动/, { timeout: 30_000 });
    if (!started) {
      this.url = await kernelUrl(this.app, page);
      this.pull = (await importTinyWhisper(this.url)).pull;
      // The application makes the only model the default once it sees it.
      await page.reload();
    }
    await untilModelResident(this.url);
    // The page acts on its own reading of the kernel, which can lag the kernel itself (a shortcut
    // pressed before it has seen the new default resident is refused): its pill turns green then.
    await expect(page.locator('.titlebar .daemon-dot.green')).toBeVisible({ timeout: 30_000 });
    this.work = mkdtempSync(join(tmpdir(), 'vestral-ui-work-'));
  }

  // A copy of a fixture sample in the work folder under `name`.
  sample(sample: string, name: string): string {
    const path = join(this.work!, name);
    copyFileSync(join(TINY_WHISPER, 'samples', sample), path);
    return path;
  }

  endTest(): void {
    if (this.work) rmSync(this.work, { recursive: true, force: true });
    this.work = undefined;
  }

  async close(): Promise<void> {
    await this.app?.stop();
    this.app = undefined;
    this.endTest();
  }
}
