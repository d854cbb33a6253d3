import { defineConfig } from 'vitest/config';

// The front end's record checks run on replies a kernel test saved (tests/kernel); the kernel's
// Voice ID test starts this run itself.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/kernel/**/*.test.ts'],
  },
});
