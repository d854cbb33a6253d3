// @vitest-environment node
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const runner = join(import.meta.dirname, '../run-suite.mjs');
const folders: string[] = [];
afterEach(() => folders.splice(0).forEach((dir) => rmSync(dir, { recursive: true, force: true })));

// A packages folder whose tool exits with `code`; with `code` null the tool is missing.
function packages(code: number | null): { root: string; tool: string } {
  const root = mkdtempSync(join(tmpdir(), 'run-suite-'));
  folders.push(root);
  const bin = join(root, 'node_modules/.bin');
  mkdirSync(bin, { recursive: true });
  const tool = join(bin, 'tool');
  if (code !== null) {
    writeFileSync(tool, `#!/bin/sh\nexit ${code}\n`);
    chmodSync(tool, 0o755);
  }
  return { root, tool };
}

describe('a front-end suite run for ctest', () => {
  it.each([
    { what: 'an installed tool that passes', code: 0, status: 0, counts: { passed: 1, failed: 0 }, says: null },
    { what: 'an installed tool that fails', code: 3, status: 3, counts: { passed: 0, failed: 1 }, says: null },
    { what: 'a tool whose packages are missing', code: null, status: 1, counts: { passed: 0, failed: 1 }, says: 'the packages are not installed; run scripts/bootstrap, or npm ci in ' },
  ])('$what: exit $status, counted, and named when it cannot start', ({ code, status, counts, says }) => {
    const { root, tool } = packages(code);
    const results = join(root, 'results');
    const run = spawnSync(process.execPath, [runner, 'suite', 'single', tool], { env: { ...process.env, VESTRAL_UI_RESULTS: results }, encoding: 'utf8' });
    expect(run.status).toBe(status);
    expect(JSON.parse(readFileSync(join(results, 'suite.json'), 'utf8'))).toEqual(counts);
    if (says) {
      expect(run.stderr).toContain(`run-suite: suite: cannot start ${tool} (ENOENT): ${says}${root}\n`);
    } else {
      expect(run.stderr).not.toContain('cannot start');
    }
  });

  it('names a missing command that is not a package tool without the install hint', () => {
    const root = packages(0).root;
    const run = spawnSync(process.execPath, [runner, 'suite', 'single', join(root, 'no-such-tool')], { env: { ...process.env, VESTRAL_UI_RESULTS: '' }, encoding: 'utf8' });
    expect(run.status).toBe(1);
    expect(run.stderr.trim()).toBe(`run-suite: suite: cannot start ${join(root, 'no-such-tool')} (ENOENT)`);
  });
});
