import type { ReactNode } from 'react';
import { featureContext } from '../../shared';
import { useUpdater, type Updater } from './useUpdater';

const updater = featureContext<Updater>('UpdaterContext');
export const UpdaterContext = updater.Provider;
export const useUpdaterFeature = updater.use;

// The one updater of the window: the sidebar's badge, the About card and the update dialog.
export function UpdaterProvider({ children }: { children: ReactNode }) {
  return <UpdaterContext value={useUpdater()}>{children}</UpdaterContext>;
}
