import { ReadableStream } from 'node:stream/web';
import { afterEach } from 'vitest';

// jsdom has no streams; the web view and Node both do.
(globalThis as { ReadableStream?: unknown }).ReadableStream ??= ReadableStream;

// Only files with a document render anything; the others skip loading React's DOM and the testing library.
if (typeof document !== 'undefined') {
  const { cleanup, configure } = await import('@testing-library/react');
  afterEach(cleanup);
  // The waits for what a page shows next outlast a busy machine's delays: these files run beside
  // the other suites, and a page that shows its result in 0.6 s alone misses a one-second wait.
  configure({ asyncUtilTimeout: 5_000 });
  // A setting a test stored (the locale, say) would reach the tests after it, in this file or, in a
  // pool that keeps one page across files, the next.
  afterEach(() => localStorage.clear());
}

// React's act() checks need to know they run under a test.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
