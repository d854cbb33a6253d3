import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, type Page } from '@playwright/test';
import type { TestApp } from './app';
import { scriptFolder } from './scriptFolder';

// A folder in a shared/fixtures folder of this checkout or one of its parents.
export function sharedFixture(name: string): string {
  for (let dir = dirname(fileURLToPath(import.meta.url)); ; dir = dirname(dir)) {
    const candidate = join(dir, 'shared', 'fixtures', name);
    if (existsSync(candidate)) return candidate;
    if (dirname(dir) === dir) throw new Error(`no shared/fixtures/${name} above this test`);
  }
}

export const TINY_WHISPER = sharedFixture('tiny-whisper');

export async function kernelUrl(app: TestApp, page: Page): Promise<string> {
  return ((await app.invokeAs(page, 'main', 'daemon_endpoint')).ok as { url: string }).url;
}

// The tiny checkpoint through the kernel's own importer; the pack it wrote and its pull.
export async function importTinyWhisper(url: string): Promise<{ model_id: string; pull: string; path: string }> {
  const reply = await fetch(`${url}/v1/models/local/import`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: TINY_WHISPER }) });
  expect(reply.ok, await reply.clone().text()).toBe(true);
  return ((await reply.json()) as { installed: { model_id: string; pull: string; path: string } }).installed;
}

// The seeded wav2vec2 CTC aligner through the kernel's importer: with it a timeline refines.
export async function importCtcAligner(url: string): Promise<void> {
  const path = scriptFolder('vestral-ui-ctc', 'wav2vec2/make_checkpoint.py');
  const reply = await fetch(`${url}/v1/models/local/import`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }) });
  expect(reply.ok, await reply.clone().text()).toBe(true);
}

// One transcription straight through the kernel, recorded in its history under `name`; the entry's id.
export async function kernelTranscribe(url: string, model: string, file: string, name: string): Promise<string> {
  const form = new FormData();
  form.set('file', new Blob([readFileSync(file)], { type: 'audio/wav' }), name);
  form.set('model', model);
  form.set('response_format', 'verbose_json');
  const reply = await fetch(`${url}/v1/audio/transcriptions`, { method: 'POST', body: form });
  expect(reply.ok, await reply.clone().text()).toBe(true);
  const id = reply.headers.get('x-vestral-history-id');
  expect(id).toBeTruthy();
  return id!;
}

export async function kernelHistoryIds(url: string): Promise<string[]> {
  const body = (await (await fetch(`${url}/v1/history`)).json()) as { data?: { id: string }[] } | { id: string }[];
  return (Array.isArray(body) ? body : (body.data ?? [])).map((e) => e.id);
}

// Deletes every entry of the kernel's history, each at the revision it has now.
export async function clearKernelHistory(url: string): Promise<void> {
  for (const id of await kernelHistoryIds(url)) {
    const { revision } = (await (await fetch(`${url}/v1/history/${encodeURIComponent(id)}`)).json()) as { revision: number };
    const reply = await fetch(`${url}/v1/history/${encodeURIComponent(id)}`, { method: 'DELETE', headers: { 'If-Match': `"${revision}"` } });
    expect(reply.ok, await reply.clone().text()).toBe(true);
  }
}

export async function untilModelResident(url: string): Promise<void> {
  await expect.poll(async () => ((await (await fetch(`${url}/health`)).json()) as { model_resident?: boolean }).model_resident, { timeout: 30_000 }).toBe(true);
}
