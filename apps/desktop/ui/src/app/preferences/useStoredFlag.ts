import { useCallback, useEffect, useState } from 'react';
import { mirrorLocalSetting } from '../../shared';

function readFlag(key: string, fallback: boolean): boolean {
  try {
    const value = localStorage.getItem(key);
    return value === null ? fallback : value === '1';
  } catch {
    return fallback;
  }
}

// A device-local switch stored as "1" or "0" and mirrored into the settings file; other windows'
// changes arrive through the storage event.
export function useStoredFlag(key: string, fallback: boolean): [boolean, (on: boolean) => void] {
  const [value, setValue] = useState(() => readFlag(key, fallback));
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === key) setValue(readFlag(key, fallback));
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [key, fallback]);
  const set = useCallback(
    (on: boolean) => {
      setValue(on);
      try {
        localStorage.setItem(key, on ? '1' : '0');
      } catch {
        // storage refused: the switch holds for this page
      }
      void mirrorLocalSetting(key, on ? '1' : '0');
    },
    [key],
  );
  return [value, set];
}

export const HOT_WORDS_ENABLED_KEY = 'vestral.features.hotWordsEnabled';
export const PUNCTUATION_ENABLED_KEY = 'vestral.experimental.punctuation.enabled';
// Device-local only: the tray and the shell never read it, so it is not mirrored.
