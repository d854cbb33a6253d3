import { useCallback, useEffect, useRef, useState } from 'react';
import { findByPull, type ModelListEntry } from './modelList';

export interface InstallIntent {
  pull: string;
  nonce: number;
}

// A deep link waits for a list that names one of its pulls; once the kernel's list is in, a
// link naming nothing in it is dropped. A client paired with a server installs nothing here,
// so its links are dropped too, never kept for a later role.
export function useLinkedInstall(models: readonly ModelListEntry[], ready: boolean, pairedClient: boolean, showModels: () => void) {
  const [pendingLinks, setPendingLinks] = useState<{ pulls: string[]; nonce: number } | null>(null);
  const [installIntent, setInstallIntent] = useState<InstallIntent | null>(null);
  // Counts every list, also past the ones already handed on or dropped: the page shows each
  // nonce once.
  const lists = useRef(0);
  const requestLinkedInstall = useCallback((pulls: string[]) => setPendingLinks({ pulls, nonce: ++lists.current }), []);
  useEffect(() => {
    if (!pendingLinks) return;
    if (pairedClient) return setPendingLinks(null);
    const pull = pendingLinks.pulls.find((p) => findByPull(models, p) !== null);
    if (pull) {
      setInstallIntent({ pull, nonce: pendingLinks.nonce });
      setPendingLinks(null);
      showModels();
    } else if (ready) setPendingLinks(null);
  }, [pendingLinks, models, ready, pairedClient, showModels]);
  return { installIntent, requestLinkedInstall };
}
