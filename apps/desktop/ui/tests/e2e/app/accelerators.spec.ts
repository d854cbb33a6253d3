import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { serveAcceleratorHost } from '../support/acceleratorHost';
import { freshHome, TestApp } from '../support/app';
import { fill, LOCALES, pattern, type Texts } from '../support/texts';

// The accelerator view of the compute settings against the test build and its real kernel: a
// simulated Vulkan pack from the signed catalog is downloaded, qualified and enabled, the engine
// switched back to the CPU, and the pack deleted; a pack that crashes in qualification is refused
// and the engine stays on the CPU. In both languages.

let app: TestApp | undefined;
let host: Awaited<ReturnType<typeof serveAcceleratorHost>> | undefined;

test.afterEach(async () => {
  await app?.stop();
  await host?.close();
  app = undefined;
  host = undefined;
});

// `selection`: the kernel selection an earlier version of the application left in the home.
async function openMain(page: Page, variant: string, selection?: Record<string, unknown>) {
  host = await serveAcceleratorHost(variant);
  const home = freshHome({ onboarded: true });
  host.publishIn(home);
  if (selection) writeFileSync(join(home, 'kernel-selection.json'), JSON.stringify({ schema_version: 5, ...selection }));
  app = await TestApp.start(host.env, { home, runtime: mkdtempSync(join(tmpdir(), 'vestral-ui-run-')) });
  await page.goto(app.url('main'));
}

async function openSettings(page: Page, t: Texts) {
  await page.getByRole('button', { name: t['nav.settings'], exact: true }).click();
  await page.getByRole('button', { name: t['settings.advancedLabel'] }).click();
}

async function openAdvanced(page: Page, t: Texts, variant: string) {
  await openMain(page, variant);
  await openSettings(page, t);
}

// Vulkan preferred by an earlier version, the CPU in use, and the user not yet asked.
const unprompted = { preferred: 'vulkan', consent: 'enabled', prompted_backends: [] };

for (const { locale, t } of LOCALES) {
  test.describe(locale, () => {
    test.use({ locale });
    test(`a signed Vulkan pack is downloaded, enabled, left and deleted (${locale})`, async ({ page }) => {
      test.setTimeout(120_000);
      await openAdvanced(page, t, 'vulkan-sim');
      const vulkan = t['advanced.inferenceKernel.vulkan'];
      const suggestion = page.locator('.settings-row', { hasText: fill(t['advanced.kernelVulkanSuggestionLabel'], { kernel: vulkan }) });
      await expect(suggestion).toBeVisible({ timeout: 30_000 });
      await suggestion.getByRole('button', { name: pattern(t['advanced.kernelSuggestionAction'], {}) }).click();

      const confirm = page.getByRole('alertdialog', { name: fill(t['advanced.inferenceKernelConfirmTitle'], { kernel: vulkan }) });
      await expect(confirm).toBeVisible();
      await confirm.getByRole('button', { name: t['advanced.inferenceKernelConfirmAction'] }).click();
      const active = page.locator('.settings-row', { hasText: fill(t['advanced.kernelActiveLabel'], { kernel: vulkan }) });
      await expect(active).toBeVisible({ timeout: 60_000 });

      // The library: the pack in use offers no delete.
      await page.getByRole('button', { name: t['advanced.kernelManagePacks'] }).last().click();
      const pack = page.getByTestId('kernel-pack-vulkan');
      await expect(pack).toHaveText(`${vulkan} · ${t['advanced.kernelLibraryInUse']}`);
      const packRow = page.locator('.settings-row', { has: pack });
      await expect(packRow.getByRole('button', { name: t['advanced.kernelDelete'] })).toHaveCount(0);

      await active.getByRole('button', { name: t['advanced.kernelSwitchBackToCpu'] }).click();
      await expect(active).toHaveCount(0, { timeout: 60_000 });
      await expect(pack).toHaveText(pattern(t['advanced.kernelLibraryInstalledSize'], { kernel: vulkan }));
      await packRow.getByRole('button', { name: t['advanced.kernelDelete'] }).click();
      const deletion = page.getByRole('alertdialog', { name: fill(t['advanced.kernelDeleteConfirmTitle'], { kernel: vulkan }) });
      await deletion.getByRole('button', { name: t['advanced.kernelDeleteConfirmAction'] }).click();
      await expect(pack).toHaveText(`${vulkan} · ${t['advanced.kernelLibraryUninstalled']}`, { timeout: 30_000 });
    });

    test(`a pack that crashes in qualification is refused and the engine stays on the CPU (${locale})`, async ({ page }) => {
      test.setTimeout(120_000);
      await openAdvanced(page, t, 'vulkan-sim-crash');
      const vulkan = t['advanced.inferenceKernel.vulkan'];
      const suggestion = page.locator('.settings-row', { hasText: fill(t['advanced.kernelVulkanSuggestionLabel'], { kernel: vulkan }) });
      await expect(suggestion).toBeVisible({ timeout: 30_000 });
      await suggestion.getByRole('button').click();
      await page.getByRole('alertdialog').getByRole('button', { name: t['advanced.inferenceKernelConfirmAction'] }).click();
      const failure = page.getByRole('alert').filter({ hasText: fill(t['advanced.inferenceKernelSwitchFailedTitle'], { kernel: vulkan }) });
      await expect(failure).toBeVisible({ timeout: 60_000 });
      await expect(failure).toContainText(t['advanced.inferenceKernelError.qualification_required']);
      await expect(failure).toContainText('the qualification child crashed');
      await expect(failure).toContainText(fill(t['advanced.inferenceKernelRevertedTo'], { kernel: t['advanced.inferenceKernel.cpu'] }));
      await expect(page.locator('.settings-row', { hasText: fill(t['advanced.kernelActiveLabel'], { kernel: vulkan }) })).toHaveCount(0);
    });

    test(`the main window asks to keep Vulkan ready and enables it from the banner (${locale})`, async ({ page }) => {
      test.setTimeout(120_000);
      await openMain(page, 'vulkan-sim', unprompted);
      const vulkan = t['advanced.inferenceKernel.vulkan'];
      const banner = page.getByTestId('kernel-maintenance-banner');
      await expect(banner).toContainText(fill(t['advanced.kernelMaintenancePromptTitle'], { kernel: vulkan }), { timeout: 30_000 });
      await expect(banner.locator('p')).toHaveText(pattern(t['advanced.kernelMaintenancePromptBody'], { kernel: vulkan }));
      await banner.getByRole('button', { name: t['advanced.inferenceKernelConfirmAction'] }).click();
      await expect(banner).toHaveCount(0, { timeout: 60_000 });
      await openSettings(page, t);
      await expect(page.locator('.settings-row', { hasText: fill(t['advanced.kernelActiveLabel'], { kernel: vulkan }) })).toBeVisible();
      await expect(page.getByText(pattern(t['advanced.computeStatusWithKernel'], { kernel: vulkan }))).toBeVisible();
    });

    test(`"not now" in the banner is remembered across a reload (${locale})`, async ({ page }) => {
      test.setTimeout(120_000);
      await openMain(page, 'vulkan-sim', unprompted);
      const banner = page.getByTestId('kernel-maintenance-banner');
      await banner.getByRole('button', { name: t['advanced.kernelMaintenancePromptLater'] }).click({ timeout: 30_000 });
      await expect(banner).toHaveCount(0);
      await page.reload();
      await expect(page.getByRole('button', { name: t['nav.settings'], exact: true })).toBeVisible();
      await expect(banner).toHaveCount(0);
    });
  });
}
