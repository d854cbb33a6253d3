import { useCallback, useEffect, useState } from 'react';
import { readFlag, SETTINGS, writeFlag, type SettingName } from '../../shared';

// A device-local switch stored as "1" or "0" and mirrored into the settings file; other windows'
// changes arrive through the storage event.
export function useStoredFlag(name: SettingName, fallback: boolean): [boolean, (on: boolean) => void] {
  const [value, setValue] = useState(() => readFlag(name, fallback));
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === SETTINGS[name].key) setValue(readFlag(name, fallback));
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [name, fallback]);
  const set = useCallback(
    (on: boolean) => {
      setValue(on);
      writeFlag(name, on);
    },
    [name],
  );
  return [value, set];
}
