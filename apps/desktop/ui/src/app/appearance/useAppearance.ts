import { useEffect, useState, useSyncExternalStore } from 'react';
import { drawsOwnFrame, invoke, isInsideShell } from '../../shared';
import type { AppearancePreference } from './tweaks';

const query = () => (typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null);

function useSystemDark(): boolean {
  return useSyncExternalStore(
    (notify) => {
      const q = query();
      q?.addEventListener('change', notify);
      return () => q?.removeEventListener('change', notify);
    },
    () => query()?.matches ?? false,
  );
}

export const darkFor = (theme: string, systemDark: boolean) => (theme === 'dark' ? true : theme === 'light' ? false : systemDark);

// The effective dark mode and the window-material class. A window drawing its own frame asks
// the shell once whether a system backdrop shows through; elsewhere there is none.
export function useAppearance(appearance: AppearancePreference): { darkMode: boolean; chromeClass: string } {
  const systemDark = useSystemDark();
  const [material, setMaterial] = useState(false);
  useEffect(() => {
    if (!drawsOwnFrame || !isInsideShell) return;
    let live = true;
    invoke<unknown>('desktop_window_material_active').then(
      (active) => live && setMaterial(active === true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return { darkMode: darkFor(appearance.theme, systemDark), chromeClass: material ? 'win-material' : '' };
}
