import type { TextKey } from './i18n';
import { isMac, isWindows, type PlatformFlags } from './platform';

// The platform file manager's own words for showing a file in its folder.
export const revealKey = (flags: Pick<PlatformFlags, 'isMac' | 'isWindows'>): TextKey =>
  flags.isMac ? 'common.reveal.finder' : flags.isWindows ? 'common.reveal.explorer' : 'common.reveal.fileManager';

export const REVEAL_KEY = revealKey({ isMac, isWindows });
