import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { TestApp } from '../support/app';
import { audit } from '../support/audit';

let app: TestApp | undefined;
test.afterEach(async () => {
  await app?.stop();
  app = undefined;
});

// The model step says "Not now" beside its candidates, "Continue" when the list holds none.
const skipModel = (page: Page) => page.getByRole('button', { name: /^(Not now|Continue)$/ }).click();

// The practice gesture: Left Ctrl with the left command key, held for a few words.
async function practise(page: Page) {
  await page.keyboard.down('Control');
  await page.keyboard.down('Meta');
  await page.waitForTimeout(1000);
  await page.keyboard.up('Meta');
  await page.keyboard.up('Control');
}

test('a fresh home shows onboarding; skipping writes the marker and Settings replays the walkthrough', async ({ page }) => {
  app = await TestApp.start({}, undefined, { onboarded: false });
  await page.goto(app.url('main'));
  await expect(page.getByText('Step 1 of 2 · Choose a model')).toBeVisible({ timeout: 30_000 });
  await audit(page, 'onboarding model step');
  await skipModel(page);
  await expect(page.getByText('Step 2 of 2 · Try it')).toBeVisible();
  await expect(page.getByText('Hold Left Control+Left Super to talk')).toBeVisible();
  await audit(page, 'onboarding try step');
  await page.getByRole('button', { name: 'Skip for now' }).click();
  await expect(page.getByRole('button', { name: 'Settings', exact: true })).toBeVisible();
  await expect.poll(() => existsSync(join(app!.home, 'onboarding-complete'))).toBe(true);

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Re-run setup' }).click();
  await skipModel(page);
  await practise(page);
  await expect(page.getByText("You've got the hang of it")).toBeVisible();
  await page.getByRole('button', { name: 'Start using Vestral' }).click();

  // The dictation page and its settings, reached by keyboard.
  await page.keyboard.press('Control+2');
  await page.getByRole('button', { name: 'Dictation settings' }).focus();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Change' })).toBeVisible();
  await audit(page, 'dictation page');
});
