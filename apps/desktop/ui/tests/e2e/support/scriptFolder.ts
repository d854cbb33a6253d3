import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect } from '@playwright/test';

// The engine's test folders, where the seeded checkpoint scripts live.
export const ENGINE_TESTS = join(dirname(fileURLToPath(import.meta.url)), '../../../../../../libs/vestral-core/tests');
const SCRIPTS = join(ENGINE_TESTS, '../../../scripts');

// The folder a seeded engine test script writes, made once for each content of the files it can
// read (every file of its own folder, of `folders` below the engine's tests and of scripts/) and
// shared by every test that asks alike, both languages' runs of a file and later runs: torch takes
// seconds to write the same bytes again. Tests read it and never write into it.
export function scriptFolder(prefix: string, script: string, folders: string[] = []): string {
  const hash = createHash('sha256');
  const path = join(ENGINE_TESTS, script);
  for (const dir of [dirname(path), ...folders.map((f) => join(ENGINE_TESTS, f)), SCRIPTS]) {
    for (const name of readdirSync(dir).sort()) {
      const file = join(dir, name);
      if (statSync(file).isFile()) hash.update(`${file}\0`).update(readFileSync(file)).update('\0');
    }
  }
  const folder = join(tmpdir(), `${prefix}-${hash.digest('hex').slice(0, 16)}`);
  if (existsSync(folder)) return folder;
  const scratch = mkdtempSync(`${folder}.`);
  try {
    const made = spawnSync('/usr/bin/python3', [path, join(scratch, 'folder')], { env: { ...process.env, OMP_NUM_THREADS: '1' }, encoding: 'utf8' });
    expect(made.status, made.stderr).toBe(0);
    try {
      renameSync(join(scratch, 'folder'), folder);
    } catch (e) {
      // Another worker put its own in place meanwhile: that one is as good.
      if (!existsSync(folder)) throw e;
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
  return folder;
}
