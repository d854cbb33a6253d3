import type { TextKey } from '../../shared/i18n';
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { logUiError } from '../../shared/log';
import { pollServedIdentity, readLastServed, servedModelText, type ServedIdentity, type ServedMode, type ServedSnapshot } from './servedIdentity';

export interface ServedView {
  mode: ServedMode;
  snapshot: ServedSnapshot;
  last: ServedIdentity | null;
  // A client's notice of a server that became ready or switched model, shown for 4 s.
  notice: { key: TextKey; vars?: Record<string, string> } | null;
}

const NOTICE_MS = 4000;
const OFF: ServedView = { mode: 'off', snapshot: { kind: 'disconnected' }, last: null, notice: null };
const ServedContext = createContext<ServedView>(OFF);

// What changed for a client between two snapshots, if it is worth telling.
export function servedNotice(previous: ServedSnapshot, next: ServedSnapshot): ServedView['notice'] {
  if (next.kind !== 'served') return null;
  if (previous.kind === 'unbound') return { key: 'models.serverReady' };
  if (previous.kind === 'served' && previous.id !== next.id) return { key: 'models.servedSwitched', vars: { model: servedModelText(next) } };
  return null;
}

// The one served-identity poller of the main window.
export function ServedIdentityProvider({ mode, children }: { mode: ServedMode; children: ReactNode }) {
  const [view, setView] = useState<ServedView>(() => ({ ...OFF, mode, last: readLastServed() }));
  const previous = useRef<ServedSnapshot>(OFF.snapshot);
  useEffect(() => {
    previous.current = OFF.snapshot;
    return pollServedIdentity(mode, (snapshot) => {
      if (snapshot.kind === 'unreachable') logUiError({ source: 'models.servedIdentity', message: 'models.serverUnreachable', diagnostic: snapshot.reason });
      const notice = mode === 'client' ? servedNotice(previous.current, snapshot) : null;
      previous.current = snapshot;
      setView((v) => ({ mode, snapshot, last: snapshot.kind === 'served' ? { id: snapshot.id, pull: snapshot.pull } : v.last, notice: notice ?? v.notice }));
    });
  }, [mode]);
  useEffect(() => {
    if (!view.notice) return;
    const timer = setTimeout(() => setView((v) => ({ ...v, notice: null })), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [view.notice]);
  return <ServedContext.Provider value={view}>{children}</ServedContext.Provider>;
}

export const useServedIdentity = () => useContext(ServedContext);
