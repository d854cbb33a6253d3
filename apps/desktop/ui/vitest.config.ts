import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    // Beyond the waits for a page (tests/unit/setup.ts), so that a wait that fails says what it waited for.
    testTimeout: 20_000,
    // Each file gets a fresh context and module graph in a long-lived worker, so jsdom is loaded
    // once per worker rather than once per file; a worker past the memory limit is replaced, which
    // keeps the run's memory bounded as files are added. At 256 MB a worker was replaced every few
    // files and loaded jsdom again, about an eighth of the suite's CPU; 1 GB holds the run near 1.6 GB.
    pool: 'vmThreads',
    poolOptions: { vmThreads: { maxThreads: 2, minThreads: 1, memoryLimit: '1GB' } },
  },
});
