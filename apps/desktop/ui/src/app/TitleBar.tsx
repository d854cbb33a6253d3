import type { TextKey } from '../shared/i18n';
import { useEffect, useState, type MouseEvent, type ReactNode } from 'react';
import { drawsOwnFrame, invoke, shellWindow, useI18n } from '../shared';

const warn = (text: string) => (error: unknown) => console.warn(text, error);

function CaptionButtons() {
  const { t } = useI18n();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () => void shellWindow.isMaximized().then(setMaximized, () => undefined);
    read();
    // The page resizes with its window, so its resize event stands for the window's.
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, []);
  const caption = (className: string, key: TextKey, onClick: () => void, glyph: ReactNode) => (
    <button type="button" className={`cap ${className}`} title={t(key)} aria-label={t(key)} onClick={onClick}>
      <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth="1" aria-hidden="true">
        {glyph}
      </svg>
    </button>
  );
  return (
    <div className="caption-buttons">
      {caption('cap-min', 'win.minimize', () => void shellWindow.minimize().catch(warn('Failed to minimize window')), <path d="M0 5.5h10" />)}
      {caption(
        'cap-max',
        maximized ? 'win.restore' : 'win.maximize',
        () => void shellWindow.toggleMaximize().catch(warn('Failed to toggle window maximize state')),
        maximized ? <path d="M2.5 2.5V.5h7v7h-2 M.5 2.5h7v7h-7z" /> : <path d="M.5 .5h9v9h-9z" />,
      )}
      {caption('cap-close', 'win.close', () => void shellWindow.close().catch(warn('Failed to close window')), <path d="M0 0l10 10 M10 0L0 10" />)}
    </div>
  );
}

// Without a system frame the bar is the window's handle: a primary press drags, a double click
// toggles maximise, a right click opens the window menu.
function frameHandlers() {
  if (!drawsOwnFrame) return {};
  const onBar = (e: MouseEvent) => !(e.target as Element).closest('button, a, input, select, [role="menu"], .no-drag');
  return {
    onMouseDown: (e: MouseEvent) => {
      if (e.button !== 0 || e.detail > 1 || !onBar(e)) return;
      void shellWindow.startDragging().catch(warn('Failed to start dragging window'));
    },
    onDoubleClick: (e: MouseEvent) => {
      if (!onBar(e)) return;
      void shellWindow.toggleMaximize().catch(warn('Failed to toggle window maximize state'));
    },
    onContextMenu: (e: MouseEvent) => {
      e.preventDefault();
      void invoke('desktop_window_show_system_menu').catch(warn('Failed to show system menu'));
    },
  };
}

export function TitleBar({ center, right }: { center?: ReactNode; right?: ReactNode }) {
  const wordmark = (
    <span className="wordmark">
      Vest<span className="open">ral</span>
    </span>
  );
  return (
    <header className={drawsOwnFrame ? 'titlebar tb-win' : 'titlebar'} data-drag-region {...frameHandlers()}>
      <div className="tb-left" data-drag-region>
        {drawsOwnFrame ? <div className="win-appid">{wordmark}</div> : wordmark}
      </div>
      <div className="tb-center" data-drag-region>
        {center}
      </div>
      <div className="tb-right" data-drag-region>
        {right}
        {drawsOwnFrame ? <CaptionButtons /> : null}
      </div>
    </header>
  );
}
