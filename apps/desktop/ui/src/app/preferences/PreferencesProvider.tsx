import type { ReactNode } from 'react';
import { featureContext } from '../../shared';
import { useCloseBehavior } from '../close/useCloseBehavior';
import { useDaemon } from '../daemon/DaemonProvider';
import { useChinaAccel, type ChinaAccel } from './useDownloadSettings';
import { usePreferences, type PreferencesState } from './usePreferences';
import { useStoredFlag } from './useStoredFlag';

export interface PreferencesFeature {
  prefs: PreferencesState;
  close: ReturnType<typeof useCloseBehavior>;
  chinaAccel: ChinaAccel;
  hotWordsEnabled: boolean;
  setHotWordsEnabled: (on: boolean) => void;
}

const preferences = featureContext<PreferencesFeature>('PreferencesContext');
export const PreferencesContext = preferences.Provider;
export const usePreferencesFeature = preferences.use;

// The kernel's preferences, the shell's close behaviour and download source, and the
// device-local switches: held at the root so they apply from start, read by the pages.
export function PreferencesProvider({ children }: { children: ReactNode }) {
  const daemon = useDaemon();
  const close = useCloseBehavior();
  const prefs = usePreferences(daemon.connection, daemon.daemonEndpoint, close.resetCloseBehavior, daemon.defaultModel);
  const chinaAccel = useChinaAccel(daemon.engineVersion, daemon.connection.restartDaemon);
  const [hotWordsEnabled, setHotWordsEnabled] = useStoredFlag('hotWordsEnabled', true);
  const value = { prefs, close, chinaAccel, hotWordsEnabled, setHotWordsEnabled };
  return <PreferencesContext value={value}>{children}</PreferencesContext>;
}
