import { describe, expect, it } from 'vitest';
import { installGlobalErrorHandlers } from '../../src/shared/globalErrorHandlers';
import { installFakeShell, settle } from './fakeShell';

describe('installGlobalErrorHandlers', () => {
  it('logs uncaught errors and rejections, redacted, once per event even when installed twice', async () => {
    const calls = installFakeShell();
    installGlobalErrorHandlers();
    installGlobalErrorHandlers();
    window.dispatchEvent(new ErrorEvent('error', { message: 'Script error.' }));
    const error = new RangeError('bad at /home/dan/x');
    error.stack = 'at y';
    window.dispatchEvent(new ErrorEvent('error', { message: 'ignored', error }));
    const rejection = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(rejection, 'reason', { value: 'Bearer abc' });
    window.dispatchEvent(rejection);
    await settle();
    expect(calls.map((c) => c.args)).toEqual([
      { source: 'window.onerror', message: 'An unexpected error occurred.', diagnostic: 'Script error.' },
      { source: 'window.onerror', message: 'An unexpected error occurred.', diagnostic: 'RangeError: bad at ~/x\nat y' },
      { source: 'window.unhandledrejection', message: 'An unexpected error occurred.', diagnostic: 'Bearer [redacted]' },
    ]);
  });
});
