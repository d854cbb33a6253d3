import { useSyncExternalStore } from 'react';

const query = () => (typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null);

// Follows the system's light or dark choice while the appearance preference is "system".
export function useDarkMode(): boolean {
  return useSyncExternalStore(
    (notify) => {
      const q = query();
      q?.addEventListener('change', notify);
      return () => q?.removeEventListener('change', notify);
    },
    () => query()?.matches ?? false,
  );
}
