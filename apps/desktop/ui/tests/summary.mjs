// Adds up the front-end suites' results written by run-suite.mjs: one "N passed, N failed" line.
//   node summary.mjs <results dir>
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
let passed = 0;
let failed = 0;
let files = [];
try {
  files = readdirSync(dir).filter((f) => f.endsWith('.json') && !f.endsWith('.report.json'));
} catch {
  // No suite ran.
}
for (const file of files) {
  const result = JSON.parse(readFileSync(join(dir, file), 'utf8'));
  passed += result.passed;
  failed += result.failed;
}
console.log(`front end: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
