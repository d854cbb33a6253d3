import { useCallback, useState } from 'react';
import { dialog, useI18n, useOneAtATime } from '../../../shared';
import type { InstalledEntry } from '../../../shared/kernel';
import { fileName, isPackFile, type InstallStep } from '../modelActions';
import { importFailure } from './importFailure';

export type DiskSource = 'folder' | 'file';

export type DiskImportState =
  | { kind: 'idle' }
  | { kind: 'picking'; source: DiskSource }
  | { kind: 'running'; source: DiskSource; step: InstallStep; name: string }
  | { kind: 'done'; name: string; becameDefault: boolean }
  | { kind: 'failed'; message: string; details: string | null };

export interface DiskImport {
  state: DiskImportState;
  busy: boolean;
  // Asks for a checkpoint folder or a model file, then installs what was picked.
  pick: (source: DiskSource) => Promise<void>;
  // A path the window already has: a dropped file, which `admit` lets the application read first.
  installPath: (source: DiskSource, path: string, admit?: () => Promise<unknown>) => Promise<void>;
}

interface Deps {
  installLocal: (path: string, onStep: (step: InstallStep) => void) => Promise<InstalledEntry>;
  hadDefault: () => boolean;
}

// One install from disk at a time, shared by onboarding and the Models page.
export function useDiskImport({ installLocal, hadDefault }: Deps): DiskImport {
  const { t } = useI18n();
  const [state, setState] = useState<DiskImportState>({ kind: 'idle' });
  // Held across the whole import, picked or dropped: a second one started meanwhile is ignored
  // (as the disabled buttons ignore it), else the status shows whichever ended last.
  const exclusive = useOneAtATime();

  const importPath = useCallback(
    async (source: DiskSource, path: string, admit?: () => Promise<unknown>) => {
      if (source === 'file' && !isPackFile(path)) {
        setState({ kind: 'failed', message: t('models.localFormatError'), details: null });
        return;
      }
      const name = fileName(path);
      const defaultBefore = hadDefault();
      try {
        await admit?.();
        const entry = await installLocal(path, (step) => setState({ kind: 'running', source, step, name }));
        setState({ kind: 'done', name: entry.displayName?.trim() || entry.modelId, becameDefault: !defaultBefore && hadDefault() });
      } catch (error) {
        setState({ kind: 'failed', ...importFailure(error, t) });
      }
    },
    [installLocal, hadDefault, t],
  );

  const installPath = useCallback(
    (source: DiskSource, path: string, admit?: () => Promise<unknown>) => exclusive(() => importPath(source, path, admit)),
    [exclusive, importPath],
  );

  const pick = useCallback(
    (source: DiskSource) =>
      exclusive(async () => {
        setState({ kind: 'picking', source });
        try {
          const chosen = await dialog.open(
            source === 'folder' ? { directory: true, title: t('models.fromDisk.pickFolder') } : { filters: [{ name: 'VSTR', extensions: ['vstr'] }], title: t('models.fromDisk.pickFile') },
          );
          const path = Array.isArray(chosen) ? chosen[0] : chosen;
          if (path) await importPath(source, path);
          else setState({ kind: 'idle' });
        } catch (error) {
          setState({ kind: 'failed', ...importFailure(error, t) });
        }
      }),
    [exclusive, importPath, t],
  );

  return { state, busy: state.kind === 'picking' || state.kind === 'running', pick, installPath };
}
