import { useEffect, useId, useRef, useState, type DragEvent } from 'react';
import { dialog, Icon, invoke, useI18n, useModalFocusTrap } from '../../shared';
import { daemonErrorMessage } from '../../shared/kernel';
import { fileName, isPackFile } from './modelActions';

export interface DroppedFile {
  path: string;
  version: number;
}

interface LocalInstallModalProps {
  // A file dropped on the window while the page shows: installed at once.
  dropped: DroppedFile | null;
  onInstallLocal: (path: string) => Promise<unknown>;
  onInstalled: () => void;
  onClose: () => void;
}

// Where failures are logged from.
const INSTALL = { source: 'models.localInstall' };
const PICK = { source: 'models.localInstallPick' };

type Phase = { kind: 'idle' } | { kind: 'installing' } | { kind: 'done'; name: string };

// The paths a drop carries: its files, else the file:// entries of its URI list.
export function droppedPaths(data: Pick<DataTransfer, 'files' | 'getData'>): string[] {
  const files = Array.from(data.files as ArrayLike<File & { path?: string }>).map((f) => f.path ?? '').filter((p) => p !== '');
  if (files.length) return files;
  return data
    .getData('text/uri-list')
    .split(/\r?\n/)
    .filter((line) => line.startsWith('file://'))
    .map((line) => decodeURIComponent(new URL(line).pathname));
}

export function LocalInstallModal({ dropped, onInstallLocal, onInstalled, onClose }: LocalInstallModalProps) {
  const { t } = useI18n();
  const ref = useModalFocusTrap<HTMLDivElement>(onClose);
  const titleId = useId();
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [error, setError] = useState<string | null>(null);
  const busy = phase.kind === 'installing';

  const install = async (path: string, wasDropped: boolean) => {
    setError(null);
    if (!isPackFile(path)) {
      setError(t('models.localFormatError'));
      return;
    }
    setPhase({ kind: 'installing' });
    try {
      // The application reads a dropped file only once it has been admitted.
      if (wasDropped) await invoke('allow_dropped_model_path', { path });
      await onInstallLocal(path);
      setPhase({ kind: 'done', name: fileName(path) });
      onInstalled();
    } catch (e) {
      setPhase({ kind: 'idle' });
      setError(daemonErrorMessage(e, t, INSTALL.source));
    }
  };

  const seen = useRef<number | null>(null);
  useEffect(() => {
    if (!dropped || seen.current === dropped.version) return;
    seen.current = dropped.version;
    void install(dropped.path, true);
    // Each dropped file is installed once, when it arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per dropped file, whatever install closes over
  }, [dropped]);

  const pick = async () => {
    if (busy) return;
    try {
      const chosen = await dialog.open({ multiple: false, filters: [{ name: 'VSTR', extensions: ['vstr'] }] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) await install(path, false);
    } catch (e) {
      setError(daemonErrorMessage(e, t, PICK.source));
    }
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    if (busy) return;
    const path = droppedPaths(e.dataTransfer)[0];
    if (path) void install(path, true);
    else setError(t('models.localDropPathError'));
  };

  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div ref={ref} className="adv-modal" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid="local-install-modal" tabIndex={-1}>
        <h2 id={titleId} className="adv-title">
          {t('models.localTitle')}
        </h2>
        {phase.kind === 'done' ? (
          <div className="local-install-done">
            <p className="local-install-status">{t('models.localDone')}</p>
            <p className="local-install-file">{phase.name}</p>
            <p className="adv-sub">{t('models.localNote')}</p>
          </div>
        ) : (
          <>
            <p className="adv-sub">{t('models.localSub')}</p>
            <button type="button" className="local-install-drop" disabled={busy} onClick={() => void pick()} onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
              <Icon name="upload" size={22} />
              <span>{busy ? t('models.localInstalling') : t('models.localDropTitle')}</span>
              {busy ? null : <span className="adv-sub">{t('models.localDropHint')}</span>}
            </button>
          </>
        )}
        {error ? (
          <p className="models-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="adv-foot">
          <button type="button" className={phase.kind === 'done' ? 'btn primary' : 'btn'} disabled={busy} onClick={onClose}>
            {phase.kind === 'done' ? t('common.done') : t('common.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
