import { createHash } from 'node:crypto';
import { expect, test } from '@playwright/test';
import { recordPolicyViolations, TestApp, type WindowLabel } from '../support/app';

let app: TestApp;
test.beforeEach(async () => {
  app = await TestApp.start();
});
test.afterEach(async () => {
  await app.stop();
});

const PAGES: [WindowLabel, string][] = [
  ['main', '.app-root'],
  ['live-overlay', '.overlay-root'],
  ['dictation-overlay', '.overlay-root'],
];

test('the three pages load without a policy violation and report their first screen', async ({ context }) => {
  await context.addInitScript(recordPolicyViolations);
  for (const [label, root] of PAGES) {
    const page = await context.newPage();
    await page.goto(app.url(label));
    await page.waitForSelector(root);
    expect(await page.evaluate(() => (window as unknown as { __policyViolations: string[] }).__policyViolations)).toEqual([]);
  }
  await expect.poll(() => app.log()).toContain('stage: frontend stage=first_screen_ready');
  // This build trusts no catalogue, so the catalogue read fails and says so; nothing else may.
  const errors = app.log().split('\n').filter((l) => l.includes('ui_error'));
  expect(errors.filter((l) => !/source=(models\.catalog|daemon\.refreshModels) message=Could not (read the model catalog|refresh the model list)\./.test(l))).toEqual([]);
});

test('any path serves the main page, whose policy carries the digests of the three served modules', async () => {
  const base = `http://127.0.0.1:${app.info.port}`;
  const response = await fetch(`${base}/models`);
  const html = await response.text();
  expect(html).toContain('<title>Vestral Desktop</title>');
  const policy = response.headers.get('content-security-policy') ?? '';
  const scriptSrc = /script-src ([^;]*)/.exec(policy)?.[1] ?? '';
  const hashes = [...scriptSrc.matchAll(/'sha256-([^']+)'/g)].map((m) => m[1]);
  const overlay = await (await fetch(`${base}/index.overlay.html?overlay=live`)).text();
  const modules = [...new Set([...`${html}${overlay}`.matchAll(/(?:src|href)="(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]!))];
  expect(modules).toHaveLength(3);
  const digests = await Promise.all(
    modules.map(async (path) =>
      createHash('sha256').update(Buffer.from(await (await fetch(`${base}${path}`)).arrayBuffer())).digest('base64'),
    ),
  );
  expect([...hashes].sort()).toEqual([...digests].sort());
});

test('every listed command has its row; an unknown name is not found', async ({ page }) => {
  await page.goto(app.url('main'));
  // Nothing is downloading, so the cancel has nothing to stop.
  expect(await app.invokeAs(page, 'main', 'kernel_cancel_download')).toEqual({ ok: null });
  expect(await app.invokeAs(page, 'main', 'kernel_cancel_downloads')).toEqual({ err: 'Command kernel_cancel_downloads not found' });
});

test('an unhandled rejection reaches the desktop log redacted', async ({ page }) => {
  await page.goto(app.url('main'));
  await page.waitForSelector('.app-root');
  await page.evaluate(() => {
    void Promise.reject(new Error('request failed with Bearer abc'));
  });
  await expect.poll(() => app.log()).toContain('ui_error: source=window.unhandledrejection');
  const line = app.log().split('\n').find((l) => l.includes('source=window.unhandledrejection'))!;
  expect(line).toContain('Bearer [redacted]');
  expect(line).not.toContain('abc');
});
