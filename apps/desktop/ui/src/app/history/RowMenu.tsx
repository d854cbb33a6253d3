// A History row's context menu at the pointer: Copy, Export, Show in the file manager when the
// entry's media is known, and Delete. A press outside or Escape closes it.
import { useEffect, useRef } from 'react';
import { REVEAL_KEY, useI18n } from '../../shared';

// The menu keeps this far from the window's right and bottom edges.
const RIGHT_ROOM = 200;
const BOTTOM_ROOM = 160;

export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(0, Math.min(x, width - RIGHT_ROOM)), top: Math.max(0, Math.min(y, height - BOTTOM_ROOM)) };
}

interface RowMenuProps {
  x: number;
  y: number;
  canReveal: boolean;
  onCopy: () => void;
  onExport: () => void;
  onReveal: () => void;
  onDelete: () => void;
  onClose: () => void;
}

export function RowMenu({ x, y, canReveal, onCopy, onExport, onReveal, onDelete, onClose }: RowMenuProps) {
  const { t } = useI18n();
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const onPress = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  const act = (run: () => void) => () => {
    onClose();
    run();
  };
  return (
    <div ref={menu} className="menu history-row-menu" role="menu" style={{ position: 'fixed', ...menuPosition(x, y, window.innerWidth, window.innerHeight) }}>
      <button type="button" role="menuitem" className="menu-item" onClick={act(onCopy)}>
        {t('common.copy')}
      </button>
      <button type="button" role="menuitem" className="menu-item" onClick={act(onExport)}>
        {t('common.export')}
      </button>
      {canReveal ? (
        <button type="button" role="menuitem" className="menu-item" onClick={act(onReveal)}>
          {t(REVEAL_KEY)}
        </button>
      ) : null}
      <button type="button" role="menuitem" className="menu-item danger" onClick={act(onDelete)}>
        {t('common.delete')}
      </button>
    </div>
  );
}
