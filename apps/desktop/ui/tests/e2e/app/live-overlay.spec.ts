import { join } from 'node:path';
import { expect as baseExpect, test } from '@playwright/test';
import { payloadsOf, recordCommands } from '../support/bridgeCommands';
import { TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { PulseServer } from '../support/pulse';

// Steps wait on the kernel, the sound server or another window: room for a busy machine.
const expect = baseExpect.configure({ timeout: 15_000 });

// The floating captions window beside a live session of the real microphone: it draws what the
// main window mirrors, asks the shell for its height, and its close reaches the main window.
const session = new ModelSession();
let pulse: PulseServer;
test.beforeEach(async () => {
  pulse = await PulseServer.start();
});
test.afterEach(async () => {
  await session.close();
  await pulse.stop();
});

const sample = (name: string) => join(TINY_WHISPER, 'samples', name);

test('the floating window draws the live captions, grows from one line to six, and its close turns the main switch off', async ({ page }) => {
  // Two clips through the kernel, on a machine that may be busy.
  test.setTimeout(120_000);
  const main = recordCommands(page);
  await session.open(page, undefined, pulse.env);
  const overlay = await page.context().newPage();
  const asked = recordCommands(overlay);
  // The shell's width of the window.
  await overlay.setViewportSize({ width: 502, height: 300 });
  await overlay.goto(session.app!.url('live-overlay'));
  const heights = () => payloadsOf(asked, 'live_overlay_resize').map((p) => (p as { height: number }).height);

  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  const float = live.getByRole('button', { name: 'Float' });
  await float.click();
  await expect(float).toHaveAttribute('aria-pressed', 'true');
  await expect.poll(() => payloadsOf(main, 'live_overlay_set_visible').at(-1)).toEqual({ visible: true });
  await expect(overlay.locator('.float-placeholder')).toHaveText('Ready to listen');

  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await expect(overlay.locator('.float-rec-dot')).toBeVisible();
  await pulse.play(sample('s1_digits.wav'));
  await expect(overlay.locator('.float-track.source')).toContainText(/\w/, { timeout: 30_000 });
  await expect.poll(heights).toContain(109);

  // A window about a word wide wraps the growing text until the panel holds its six lines.
  await overlay.setViewportSize({ width: 110, height: 300 });
  await pulse.play(sample('s5_joined_10s.wav'));
  await expect.poll(heights, { timeout: 30_000 }).toContain(259);
  expect(Math.max(...heights())).toBe(259);
  await expect(overlay.locator('.float-cap-line.cur .float-cursor')).toBeVisible();

  await overlay.locator('.float-close').click();
  await expect(overlay.locator('.float-win')).toHaveCount(0);
  await expect(float).toHaveAttribute('aria-pressed', 'false');
  await expect.poll(() => payloadsOf(main, 'live_overlay_set_visible').at(-1)).toEqual({ visible: false });
  // The session itself goes on.
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible();
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeEnabled();
  await expect(overlay.locator('.float-win')).toHaveCount(0);
});
