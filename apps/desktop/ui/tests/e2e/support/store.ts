import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { fakeMessageHandler } from './pages';
import { scriptedKernel, type KernelScript } from './scriptedKernel';

// The committed catalogue the scripted shell hands the page.
const CATALOG = readFileSync(join(import.meta.dirname, '../fixtures/catalog.json'), 'utf8');

// The main page on the scripted shell with the catalogue; with a kernel script, a scripted
// kernel answers too (without one, no kernel ever starts and the list is the catalogue's alone).
export async function openStore(page: Page, origin: string, locale: 'en' | 'zh-CN', extra: Record<string, unknown> = {}, kernel?: KernelScript): Promise<void> {
  await page.addInitScript(fakeMessageHandler, {
    desktop_local_settings_load: { 'vestral-locale': locale },
    'plugin:event|listen': 1,
    active_catalog_json: CATALOG,
    native_word_anchor_support: {},
    ...extra,
  });
  if (kernel) await page.addInitScript(scriptedKernel, kernel);
  await page.goto(`${origin}/`);
}
