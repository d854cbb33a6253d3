import { useEffect } from 'react';
import { invoke } from '../../shared';
import { PRUNE_PERIOD_MS, pruneRecordings } from '../../shared/capture';

// Auto-saved recordings are pruned at start and once a day while the main window lives.
export function useRecordingsPrune(): void {
  useEffect(() => {
    void pruneRecordings(invoke);
    const timer = setInterval(() => void pruneRecordings(invoke), PRUNE_PERIOD_MS);
    return () => clearInterval(timer);
  }, []);
}
