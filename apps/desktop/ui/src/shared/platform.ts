import { shellBridgePresent } from './bridge';

// Platform flags, computed once from the web view's user-agent text.
const userAgent = typeof navigator === 'undefined' ? '' : navigator.userAgent;

export const isWindows = /windows/i.test(userAgent);
export const isMac = /Macintosh|Mac OS X/.test(userAgent);
export const isLinux = userAgent.includes('Linux') && !userAgent.includes('Android');
export const isInsideShell = shellBridgePresent();

// Features switched off in this build; every other name is on.
const DISABLED_FEATURES: ReadonlySet<string> = new Set(['showQuant', 'timestamps']);

export function featureEnabled(name: string): boolean {
  return !DISABLED_FEATURES.has(name);
}
