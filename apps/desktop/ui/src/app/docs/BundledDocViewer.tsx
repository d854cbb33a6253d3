import { useEffect, useId, useState } from 'react';
import { Icon, invoke, REVEAL_KEY, useI18n, useModalFocusTrap } from '../../shared';

export type BundledDoc = 'ACKNOWLEDGMENTS.md' | 'THIRD-PARTY-LICENSES.md';

// One shipped document as plain text, with a way to find the file itself.
export function BundledDocViewer({ name, title, onClose }: { name: BundledDoc; title: string; onClose: () => void }) {
  const { t } = useI18n();
  const ref = useModalFocusTrap<HTMLDivElement>(onClose);
  const titleId = useId();
  const [text, setText] = useState<string | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [revealFailed, setRevealFailed] = useState(false);

  useEffect(() => {
    let current = true;
    setText(null);
    setReadFailed(false);
    invoke<string>('read_bundled_doc', { name }).then(
      (body) => current && setText(body),
      (error: unknown) => {
        if (!current) return;
        console.warn(`Failed to read bundled document ${name}`, error);
        setReadFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, [name]);

  const reveal = () => {
    setRevealFailed(false);
    invoke('reveal_bundled_doc', { name }).catch((error: unknown) => {
      console.warn(`Failed to reveal bundled document ${name}`, error);
      setRevealFailed(true);
    });
  };

  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={ref} className="adv-modal doc-viewer" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <div className="doc-viewer-head">
          <h2 id={titleId} className="adv-title">
            {title}
          </h2>
          <button type="button" className="icon-btn" aria-label={t('common.close')} title={t('common.close')} onClick={onClose}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <div className="doc-viewer-body selectable-content" tabIndex={0}>
          {readFailed ? <p>{t('advanced.aboutOpenError')}</p> : text === null ? <p>{t('common.loading')}</p> : <pre>{text}</pre>}
        </div>
        <div className="adv-foot">
          {revealFailed ? <span className="doc-viewer-error">{t('advanced.aboutOpenError')}</span> : null}
          <button type="button" className="btn" onClick={reveal}>
            {t(REVEAL_KEY)}
          </button>
        </div>
      </div>
    </div>
  );
}
