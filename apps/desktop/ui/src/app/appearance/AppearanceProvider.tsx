import type { ReactNode } from 'react';
import { featureContext } from '../../shared';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { useAppearance } from './useAppearance';
import { useThemeBroadcast } from './useThemeBroadcast';
import { useTweaks, type TweaksState } from './useTweaks';

export interface AppearanceFeature {
  darkMode: boolean;
  chromeClass: string;
  tweaks: TweaksState;
}

const appearance = featureContext<AppearanceFeature>('AppearanceContext');
export const AppearanceContext = appearance.Provider;
export const useAppearanceFeature = appearance.use;

// The window's look from the appearance preference and the tweaks, told to the other windows.
export function AppearanceProvider({ children }: { children: ReactNode }) {
  const preference = usePreferencesFeature().prefs.preferences.appearance;
  const { darkMode, chromeClass } = useAppearance(preference);
  const tweaks = useTweaks(darkMode, preference);
  useThemeBroadcast(darkMode, preference.theme);
  return <AppearanceContext value={{ darkMode, chromeClass, tweaks }}>{children}</AppearanceContext>;
}
