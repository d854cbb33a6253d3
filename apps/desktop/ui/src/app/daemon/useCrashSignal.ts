import { useEffect, useState } from 'react';
import { invoke } from '../../shared';
import { readCrashSignal, type CrashSignal } from './crashSignal';

const POLL_MS = 5_000;

// The application's crash record, read on mount and every 5 s while the page is mounted.
export function useCrashSignal(): CrashSignal {
  const [signal, setSignal] = useState<CrashSignal>(() => readCrashSignal(null));
  useEffect(() => {
    let live = true;
    const read = () =>
      invoke<unknown>('daemon_crash_signal').then(
        (reply) => live && setSignal(readCrashSignal(reply)),
        () => undefined,
      );
    void read();
    const timer = setInterval(() => void read(), POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return signal;
}
