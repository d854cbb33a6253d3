import { defineConfig } from '@playwright/test';

const windowFiles = ['app/frame.spec.ts', 'app/accessibility.spec.ts'];

// Debian's Chromium, never a downloaded browser, as its old headless shell: the full browser's
// headless mode also runs the browser's own interface, which no flow uses, and costs over a third
// more CPU. Each test starts what it drives, with a home, runtime folder and ports of its own, so
// files run side by side: their tests mostly wait on a kernel or a page, and two workers keep two
// cores busy.
export default defineConfig({
  testDir: 'tests/e2e',
  workers: 2,
  timeout: 60_000,
  // A page's next state waits on a kernel, a shell or a browser sharing two loaded cores with the
  // other suites: five seconds, the default, is too little there.
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: {
    launchOptions: {
      executablePath: '/usr/bin/chromium-headless-shell',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
  // The window-frame and accessibility files take about as long as the rest of the app's files:
  // ctest runs each project apart, so every run stays well inside its time limit.
  projects: [
    { name: 'app-window', testMatch: windowFiles },
    // The flows through the real kernel mostly wait on it, and a page's endless animations
    // (spinners, pulses, blinking cursors) would redraw it every frame meanwhile, over a third of
    // the browser's time: these pages ask for reduced motion. A file that checks motion itself
    // asks for it back.
    { name: 'app', testMatch: 'app/*.spec.ts', testIgnore: windowFiles, use: { reducedMotion: 'reduce' } },
    { name: 'shell-fake', testMatch: 'shell-fake/*.spec.ts' },
  ],
});
