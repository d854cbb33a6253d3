// Runs one front-end suite for ctest and records how many of its tests passed and failed in
// $VESTRAL_UI_RESULTS/<name>.json, which ./scripts/test adds up.
//   node run-suite.mjs <name> <vitest|playwright|single> <command> [args…]
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [name, kind, command, ...args] = process.argv.slice(2);
const resultsDir = process.env.VESTRAL_UI_RESULTS;
const report = resultsDir ? join(resultsDir, `${name}.report.json`) : null;
const env = { ...process.env };
if (report && kind === 'playwright') env.PLAYWRIGHT_JSON_OUTPUT_NAME = report;
if (report && kind === 'vitest') args.push('--reporter=default', '--reporter=json', `--outputFile.json=${report}`);
if (report && kind === 'playwright') args.push('--reporter=list,json');
if (resultsDir) mkdirSync(resultsDir, { recursive: true });
if (report) rmSync(report, { force: true });

const run = spawnSync(command, args, { stdio: 'inherit', env });
const status = run.status ?? 1;
// The suites call their tools straight from node_modules/.bin (npx would start npm first each time):
// a tool that cannot start is named, with the way to install it.
if (run.error) {
  const packages = command.match(/^(.*)\/node_modules\/\.bin\/[^/]+$/);
  const hint = packages ? `: the packages are not installed; run scripts/bootstrap, or npm ci in ${packages[1]}` : '';
  console.error(`run-suite: ${name}: cannot start ${command} (${run.error.code ?? run.error.message})${hint}`);
}

function counts() {
  if (kind === 'single' || !report) return status === 0 ? [1, 0] : [0, 1];
  try {
    const json = JSON.parse(readFileSync(report, 'utf8'));
    if (kind === 'vitest') return [json.numPassedTests, json.numFailedTests + (status === 0 ? 0 : json.numFailedTests ? 0 : 1)];
    return [json.stats.expected, json.stats.unexpected + json.stats.flaky + (status === 0 || json.stats.unexpected ? 0 : 1)];
  } catch {
    return [0, 1];
  }
}

if (resultsDir) {
  const [passed, failed] = counts();
  writeFileSync(join(resultsDir, `${name}.json`), JSON.stringify({ passed, failed }));
}
process.exit(status);
