import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, dialog, logFrontendLine, readFlag, readSetting, writeFlag } from '../../shared';
import { replyOrder } from '../../shared/replyOrder';
import { DOWNLOAD_SOURCES, downloadSourceFor, initialChinaAccel, isChinaTimeZone, isChineseLocale, legacySource, type DownloadSource } from './downloadSource';

const warn = (text: string) => (error: unknown) => console.warn(text, error);
const timeZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';

function storedChinaAccel(): boolean {
  if (readSetting('chinaAccel') !== null) return readFlag('chinaAccel', false);
  const derived = initialChinaAccel(readSetting('legacyDownloadSource'), navigator.language, timeZone());
  writeFlag('chinaAccel', derived);
  return derived;
}

// Applies a source; a refused first-party source is retried once with its older spelling.
async function applySource(source: DownloadSource): Promise<DownloadSource> {
  try {
    await invoke('daemon_set_download_source', { source });
    return source;
  } catch (error) {
    const fallback = legacySource(source);
    if (!fallback) throw error;
    await invoke('daemon_set_download_source', { source: fallback });
    return fallback;
  }
}

// The China acceleration switch and the download source the kernel is told about; held by the
// window's root, so the source is brought in line at start, not only once Settings is open.
export function useChinaAccel(engineVersion: string | null, restartDaemon: () => Promise<void>) {
  const [enabled, setEnabled] = useState(storedChinaAccel);
  const [read, setRead] = useState(false);
  const applied = useRef<DownloadSource | null>(null);

  useEffect(() => {
    invoke<unknown>('daemon_download_source')
      .then((source) => {
        if (DOWNLOAD_SOURCES.includes(source as DownloadSource)) applied.current = source as DownloadSource;
      })
      .catch(() => undefined)
      .finally(() => setRead(true));
  }, []);

  // A flip of the switch restarts the kernel on the new source. Bringing the stored source in
  // line at start does not: the kernel that just started serves until its next start, so a
  // launch starts one kernel.
  const apply = useCallback(
    async (on: boolean, failure: string, restart: boolean) => {
      const wanted = downloadSourceFor(on, engineVersion);
      if (wanted === applied.current) return;
      try {
        applied.current = await applySource(wanted);
        if (!restart) return logFrontendLine(`download source: ${applied.current}, used from the next engine start`);
        logFrontendLine(`download source: ${applied.current}; restarting the engine to use it`);
        await restartDaemon();
      } catch (error) {
        console.warn(failure, error);
      }
    },
    [engineVersion, restartDaemon],
  );

  // Once the kernel's source is known and its version too, the wanted source is applied; a flip
  // of the switch applies its own source.
  const enabledNow = useRef(enabled);
  enabledNow.current = enabled;
  useEffect(() => {
    if (read && engineVersion !== null) void apply(enabledNow.current, 'Failed to sync download source setting', false);
  }, [read, engineVersion, apply]);

  useEffect(() => {
    if (read) void invoke('desktop_set_download_accel', { enabled }).catch(warn('Failed to update the desktop download-accel toggle'));
  }, [read, enabled]);

  const onChinaAccelChange = useCallback(
    (on: boolean) => {
      setEnabled(on);
      writeFlag('chinaAccel', on);
      void apply(on, 'Failed to update download source setting', true);
    },
    [apply],
  );

  return { chinaAccelEnabled: enabled, onChinaAccelChange, showChinaAccel: isChineseLocale(navigator.language) || isChinaTimeZone(timeZone()) };
}

export type ChinaAccel = ReturnType<typeof useChinaAccel>;

// Whether a Hugging Face token is saved; the token itself is never read back.
export function useHfToken(restartDaemon: () => Promise<void>) {
  const [present, setPresent] = useState(false);
  // The keyring may answer the first read only after a save asked later has answered; the older
  // answer is then dropped.
  const order = useRef(replyOrder());
  useEffect(() => {
    const fresh = order.current();
    invoke<unknown>('daemon_hf_token_present').then((p) => fresh() && setPresent(p === true), () => undefined);
  }, []);
  // The shell's refusal as its text, null once the token is stored (a failed restart after it
  // changes nothing: the next start reads the token).
  const onSetHfToken = useCallback(
    async (token: string | null): Promise<string | null> => {
      const fresh = order.current();
      try {
        await invoke('daemon_set_hf_token', { token });
      } catch (error) {
        console.warn('Failed to update Hugging Face token setting', error);
        return errorText(error);
      }
      if (fresh()) setPresent(token !== null);
      await restartDaemon().catch(warn('Failed to restart the engine after the Hugging Face token changed'));
      return null;
    },
    [restartDaemon],
  );
  return { hfTokenPresent: present, onSetHfToken };
}

export interface MigrationProgress {
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
}

// Where installed packs live, and moving them to a folder the user picks.
export function useModelsDir(restartDaemon: () => Promise<void>) {
  const [modelsDir, setModelsDir] = useState<string | null>(null);
  const [migrating, setMigrating] = useState(false);
  const [progress, setProgress] = useState<MigrationProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<unknown>('daemon_models_dir').then((dir) => typeof dir === 'string' && setModelsDir(dir), () => undefined);
  }, []);
  const onChangeModelsDir = useCallback(async () => {
    setError(null);
    let stop: (() => void) | null = null;
    try {
      const picked = await dialog.open({ directory: true, multiple: false, defaultPath: modelsDir ?? undefined });
      const newDir = Array.isArray(picked) ? picked[0] : picked;
      if (!newDir || newDir === modelsDir) return;
      setMigrating(true);
      setProgress(null);
      stop = await listen<MigrationProgress>('vestral://models-dir-migration-progress', ({ payload }) => setProgress(payload));
      const result = await invoke<{ newPath?: unknown }>('daemon_set_models_dir', { newDir });
      if (typeof result?.newPath === 'string') setModelsDir(result.newPath);
      await restartDaemon();
    } catch (e) {
      setError(errorText(e));
    } finally {
      stop?.();
      setMigrating(false);
    }
  }, [modelsDir, restartDaemon]);
  return { modelsDir, onChangeModelsDir, migrating, progress, error };
}
