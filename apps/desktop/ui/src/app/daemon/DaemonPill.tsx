import { useCallback, useEffect, useId, useRef, useState, type RefObject } from 'react';
import { Icon, invoke, RichText, useI18n } from '../../shared';
import { startErrorSummary } from './endpoint';
import { pillView, type PillInputs } from './pillView';

interface DaemonPillProps extends PillInputs {
  lastError: string | null;
  onRetry: () => Promise<unknown>;
  onOpenModels: () => void;
}

interface FailurePanelProps {
  id: string;
  lastError: string | null;
  noModel: boolean;
  retrying: boolean;
  onRetry: () => void;
  onOpenModels: () => void;
  // The pill and its panel: a press there is not a press outside.
  wrap: RefObject<HTMLDivElement | null>;
  onClose: (refocus: boolean) => void;
}

// Mounted only while open, so a warning from one opening never shows at the next.
function FailurePanel({ id, lastError, noModel, retrying, onRetry, onOpenModels, wrap, onClose }: FailurePanelProps) {
  const { t } = useI18n();
  const [openLogFailed, setOpenLogFailed] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose(true);
    };
    const onPress = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node)) onClose(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, [wrap, onClose]);

  const openLog = () => {
    setOpenLogFailed(false);
    invoke('open_log_directory').catch((error: unknown) => {
      console.warn('Failed to open log directory', error);
      setOpenLogFailed(true);
    });
  };

  return (
    <div id={id} className="daemon-panel" role="region" aria-label={t('daemon.startFailedTitle')}>
      <h3 className="daemon-panel-title">{t('daemon.startFailedTitle')}</h3>
      <p className="daemon-panel-body">{t('daemon.startFailedBody')}</p>
      {lastError ? <pre className="daemon-panel-error selectable-content">{startErrorSummary(lastError)}</pre> : null}
      {noModel ? (
        <p className="daemon-panel-body">
          <RichText
            i18nKey="daemon.startFailedNoModel"
            components={{ action: <button type="button" className="link-btn" onClick={onOpenModels} /> }}
          />
        </p>
      ) : null}
      <div className="daemon-panel-actions">
        <button type="button" className="btn primary" onClick={onRetry} aria-busy={retrying}>
          {retrying ? <Icon name="refresh" size={14} className="spin" /> : null}
          {t(retrying ? 'daemon.retrying' : 'daemon.retry')}
        </button>
        {lastError ? (
          <button type="button" className="btn" onClick={openLog}>
            {t('daemon.openLog')}
          </button>
        ) : null}
      </div>
      {openLogFailed ? <p className="daemon-panel-warn">{t('daemon.openLogError')}</p> : null}
    </div>
  );
}

export function DaemonPill({ lastError, onRetry, onOpenModels, ...inputs }: DaemonPillProps) {
  const { t } = useI18n();
  const view = pillView(inputs);
  const [open, setOpen] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const panelId = useId();
  const panelOpen = open && view.action === 'panel';

  // The panel belongs to one failure: once the pill stops offering it, the next failure starts closed.
  useEffect(() => {
    if (view.action !== 'panel') setOpen(false);
  }, [view.action]);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  }, []);

  const retry = async () => {
    if (retrying) return;
    setRetrying(true);
    try {
      await onRetry();
    } catch {
      // the pill shows the new state
    } finally {
      setRetrying(false);
      setOpen(false);
    }
  };
  const openModels = () => {
    setOpen(false);
    onOpenModels();
  };

  const body = (
    <>
      <span className={`daemon-dot ${view.dot}`} />
      <span className="daemon-label">{t(view.labelKey)}</span>
    </>
  );
  if (view.action === null) {
    return (
      <div className="daemon" title={t(view.titleKey)} role="status" data-remote-state={view.remoteState}>
        {body}
      </div>
    );
  }
  return (
    <div ref={wrap} className="daemon-wrap">
      <button
        ref={trigger}
        type="button"
        className="daemon"
        title={t(view.titleKey)}
        aria-expanded={view.action === 'panel' ? panelOpen : undefined}
        aria-controls={panelOpen ? panelId : undefined}
        onClick={() => (view.action === 'models' ? onOpenModels() : setOpen((o) => !o))}
      >
        {body}
      </button>
      {panelOpen ? (
        <FailurePanel
          id={panelId}
          lastError={lastError}
          noModel={inputs.noModel}
          retrying={retrying}
          onRetry={() => void retry()}
          onOpenModels={openModels}
          wrap={wrap}
          onClose={close}
        />
      ) : null}
    </div>
  );
}
