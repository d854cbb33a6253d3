import { useEffect, useState } from 'react';
import { getDefaultModel } from '../shared/kernel';
import type { DaemonEndpoint } from './daemon/endpoint';

// The default model's display name for one kernel generation; null while unknown or unset.
export function useDefaultModelName(endpoint: DaemonEndpoint | null): string | null {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    setName(null);
    if (!endpoint) return;
    let live = true;
    getDefaultModel(endpoint.url).then(
      (info) => live && setName(info.pack ? info.pack.displayName.trim() || info.pack.pull : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [endpoint]);
  return name;
}
