import { defineConfig } from '@playwright/test';

// Debian's Chromium, never a downloaded browser. Each test starts what it drives.
export default defineConfig({
  testDir: 'tests/e2e',
  workers: 1,
  timeout: 60_000,
  reporter: [['list']],
  use: {
    launchOptions: {
      executablePath: '/usr/bin/chromium',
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
  projects: [
    { name: 'app', testMatch: 'app/*.spec.ts' },
    { name: 'shell-fake', testMatch: 'shell-fake/*.spec.ts' },
  ],
});
