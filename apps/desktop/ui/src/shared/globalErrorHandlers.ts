import { errorDetails } from './errors';
import { logUiError } from './log';

const UNEXPECTED = 'An unexpected error occurred.';
let installed = false;

// Uncaught errors and unhandled rejections of the page go to the desktop log.
export function installGlobalErrorHandlers(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  window.addEventListener('error', (event: ErrorEvent) => {
    const diagnostic = event.error === undefined || event.error === null ? event.message : errorDetails(event.error);
    logUiError({ source: 'window.onerror', message: UNEXPECTED, diagnostic });
  });
  window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    logUiError({ source: 'window.unhandledrejection', message: UNEXPECTED, diagnostic: errorDetails(event.reason) });
  });
}
