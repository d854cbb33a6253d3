import { useSyncExternalStore } from 'react';
import { liveSwitches, subscribeLiveSwitches } from './dictationSettings';

export const useLiveSwitches = () => useSyncExternalStore(subscribeLiveSwitches, liveSwitches);
