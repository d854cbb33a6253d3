import { useCallback, useState, type ReactNode } from 'react';
import { featureContext } from '../shared';
import type { ScreenId } from './navigation';

export interface NavigationFeature {
  screen: ScreenId;
  // Screens shown at least once: they stay mounted.
  visited: ReadonlySet<ScreenId>;
  navigate: (id: ScreenId) => void;
}

const navigation = featureContext<NavigationFeature>('NavigationContext');
export const NavigationContext = navigation.Provider;
export const useNavigation = navigation.use;

export function NavigationProvider({ children }: { children: ReactNode }) {
  const [screen, setScreen] = useState<ScreenId>('transcribe');
  const [visited, setVisited] = useState<ReadonlySet<ScreenId>>(() => new Set(['transcribe']));
  const navigate = useCallback((id: ScreenId) => {
    setScreen(id);
    setVisited((v) => (v.has(id) ? v : new Set([...v, id])));
  }, []);
  return <NavigationContext value={{ screen, visited, navigate }}>{children}</NavigationContext>;
}
