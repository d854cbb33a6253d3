// Adds up the front-end suites' results written by run-suite.mjs: one "N passed, N failed" line,
// then a line for each test that failed, with the first line of its error (and a failed
// expectation's line, locator, expected and received text), so that a run's last
// lines say what to look at.
//   node summary.mjs <results dir>
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
let passed = 0;
let failed = 0;
let files = [];
try {
  files = readdirSync(dir).filter((f) => f.endsWith('.json'));
} catch {
  // No suite ran.
}
const lines = (text) => (text ?? '').replace(/\u001b\[[0-9;]*m/g, '').trim().split('\n');
const firstLine = (text) => lines(text)[0].slice(0, 700);
// A failed expectation also names its line, what it looked at and what it found: a CI log that
// keeps only the run's last lines still says which step failed.
const expectation = (error) => {
  // A result's error, its first error, or (for a timeout without one) its status text.
  const message = typeof error === 'string' ? error : String(error?.message ?? error?.value ?? '');
  const where = error?.location ? ` (${error.location.file.split('/tests/').at(-1)}:${error.location.line})` : '';
  const detail = lines(message)
    .filter((l) => /^\s*(Locator|Expected|Received)/.test(l))
    .map((l) => l.trim().slice(0, 200));
  return [firstLine(message) + where, ...detail].join(' · ');
};
const failures = [];

// Playwright's report: suites hold specs and further suites; a test that did not end as expected
// (failed, timed out, or passed only on a retry) is named with its last result's error.
function playwrightFailures(suite, suiteName) {
  for (const spec of suite.specs ?? []) {
    for (const test of spec.tests ?? []) {
      if (test.status === 'expected' || test.status === 'skipped') continue;
      const last = test.results?.at(-1);
      const error = last?.error ?? last?.errors?.[0] ?? last?.status;
      failures.push(`${suiteName}: ${spec.file}:${spec.line} › ${spec.title}: ${expectation(error)}`);
    }
  }
  for (const child of suite.suites ?? []) playwrightFailures(child, suiteName);
}

for (const file of files) {
  const json = JSON.parse(readFileSync(join(dir, file), 'utf8'));
  if (!file.endsWith('.report.json')) {
    passed += json.passed;
    failed += json.failed;
    continue;
  }
  const suiteName = file.slice(0, -'.report.json'.length);
  if (Array.isArray(json.testResults)) {
    for (const result of json.testResults) {
      const cases = (result.assertionResults ?? []).filter((a) => a.status === 'failed');
      for (const a of cases) failures.push(`${suiteName}: ${a.fullName}: ${firstLine(a.failureMessages?.[0])}`);
      if (result.status === 'failed' && cases.length === 0) failures.push(`${suiteName}: ${result.name}: ${firstLine(result.message)}`);
    }
  } else {
    for (const suite of json.suites ?? []) playwrightFailures(suite, suiteName);
    for (const error of json.errors ?? []) failures.push(`${suiteName}: ${firstLine(error.message)}`);
  }
}
console.log(`front end: ${passed} passed, ${failed} failed`);
for (const line of failures) console.log(`  failed: ${line}`);
process.exit(failed === 0 ? 0 : 1);
