import { useId, useState } from 'react';
import { ConfirmDialog, FailureNotice, Icon, LINK_SOURCES, useI18n, useModalFocusTrap } from '../../shared';
import { MarkdownView } from '../MarkdownView';
import { describeUpdateError } from './updateErrors';
import { notesFor } from './updaterState';
import type { Updater } from './useUpdater';

function Foot({ updater, busySummary }: { updater: Updater; busySummary: string | null }) {
  const { t } = useI18n();
  const [confirming, setConfirming] = useState(false);
  // The question is about the work running now: once none runs it is dropped, not kept for later work.
  if (confirming && !busySummary) setConfirming(false);
  const s = updater.state;
  if (s.phase === 'downloading') {
    return (
      <div className="upd-foot">
        <div className="upd-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={s.pct} aria-label={t('advanced.update.updating')}>
          <span className="upd-progress-fill" style={{ width: `${s.pct}%` }} />
        </div>
        <span className="upd-progress-label">{`${t('advanced.update.updating')} ${s.pct}%`}</span>
        <p className="upd-note">{t('advanced.update.windowsAutoRestart')}</p>
      </div>
    );
  }
  if (s.phase === 'ready') {
    // Work in progress would end with the restart: ask first.
    const restart = () => (busySummary ? setConfirming(true) : void updater.relaunch());
    return (
      <div className="upd-foot">
        <span className="upd-status">
          <Icon name="check" size={14} />
          {t('advanced.update.done')}
        </span>
        <button type="button" className="btn primary" onClick={restart}>
          <Icon name="refresh" size={14} />
          {t('advanced.update.restart')}
        </button>
        {confirming && busySummary ? (
          <ConfirmDialog
            title={t('advanced.update.relaunchBusyTitle')}
            body={t('advanced.update.relaunchBusyBody', { work: busySummary })}
            confirmLabel={t('advanced.update.restart')}
            danger={false}
            onCancel={() => setConfirming(false)}
            onConfirm={() => {
              setConfirming(false);
              void updater.relaunch();
            }}
          />
        ) : null}
      </div>
    );
  }
  if (s.phase === 'error') {
    const failure = describeUpdateError(s.message, 'advanced.update.errorTitle', t);
    return (
      <div className="upd-foot">
        <FailureNotice className="upd-error" message={failure.message} raw={failure.details} />
        <button type="button" className="btn" onClick={() => void updater.check()}>
          {t('advanced.update.retry')}
        </button>
      </div>
    );
  }
  return (
    <div className="upd-foot">
      <p className="upd-note">{t('advanced.update.windowsAutoRestart')}</p>
      <button type="button" className="btn" onClick={() => updater.setOpen(false)}>
        {t('common.cancel')}
      </button>
      <button type="button" className="btn primary" onClick={() => void updater.start()}>
        <Icon name="download" size={14} />
        {t('advanced.update.now')}
      </button>
    </div>
  );
}

function Dialog({ updater, busySummary }: { updater: Updater; busySummary: string | null }) {
  const { t, locale } = useI18n();
  const close = () => updater.setOpen(false);
  const ref = useModalFocusTrap<HTMLDivElement>(close);
  const titleId = useId();
  const s = updater.state;
  const offered = 'version' in s ? s.version : updater.currentVersion;
  const notes = s.phase === 'available' ? notesFor(locale, s) : null;
  return (
    <div className="upd-scrim" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={ref} className="upd-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <div className="upd-hero">
          <button type="button" className="upd-close icon-btn" title={t('common.close')} aria-label={t('common.close')} onClick={close}>
            <Icon name="close" size={14} />
          </button>
          <Icon name="leaf" size={26} />
          <span className="upd-badge">{offered}</span>
          <h2 id={titleId}>{t('advanced.update.dialogTitle')}</h2>
        </div>
        <div className="upd-body">
          <div className="upd-label">{t('advanced.update.whatsNew')}</div>
          <MarkdownView
            className="upd-notes hist-body-markdown selectable-content"
            markdown={notes ?? t('advanced.update.genericNotes')}
            linkSource={LINK_SOURCES.changelog}
          />
        </div>
        <Foot updater={updater} busySummary={busySummary} />
      </div>
    </div>
  );
}

export function UpdateDialog({ updater, busySummary }: { updater: Updater; busySummary: string | null }) {
  return updater.open ? <Dialog updater={updater} busySummary={busySummary} /> : null;
}
