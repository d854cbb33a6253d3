import { shellBridgePresent } from './bridge';

export interface PlatformFlags {
  isWindows: boolean;
  isMac: boolean;
  isLinux: boolean;
  // Windows and Linux windows have no system frame: the page draws its caption buttons, drag
  // region and close prompt.
  drawsOwnFrame: boolean;
}

export function platformFlags(userAgent: string): PlatformFlags {
  const isWindows = /windows/i.test(userAgent);
  const isLinux = userAgent.includes('Linux') && !userAgent.includes('Android');
  return { isWindows, isMac: /Macintosh|Mac OS X/.test(userAgent), isLinux, drawsOwnFrame: isWindows || isLinux };
}

// Computed once from the web view's user-agent text.
export const { isWindows, isMac, isLinux, drawsOwnFrame } = platformFlags(typeof navigator === 'undefined' ? '' : navigator.userAgent);
export const isInsideShell = shellBridgePresent();

// Features switched off in this build; every other name is on.
const DISABLED_FEATURES: ReadonlySet<string> = new Set(['showQuant', 'timestamps']);

export function featureEnabled(name: string): boolean {
  return !DISABLED_FEATURES.has(name);
}
