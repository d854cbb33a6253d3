import {
  useCallback,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { enabledItems, firstFocusable, menuItems, nextItem } from './menuKeys';
import { placeMenu, type MenuAlign } from './menuPlacement';

interface DropdownMenuProps {
  trigger: ReactNode;
  menuHead?: ReactNode;
  menuLabel?: string;
  menuStyle?: CSSProperties;
  triggerClassName?: string;
  triggerLabel?: string;
  triggerTitle?: string;
  align?: MenuAlign;
  disabled?: boolean;
  stopPropagation?: boolean;
  children: (close: () => void) => ReactNode;
}

type Opening = 'first' | 'last';

export function DropdownMenu({
  trigger,
  menuHead,
  menuLabel,
  menuStyle,
  triggerClassName = 'chip',
  triggerLabel,
  triggerTitle,
  align = 'left',
  disabled,
  stopPropagation,
  children,
}: DropdownMenuProps) {
  const [opening, setOpening] = useState<Opening | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number; minWidth: number } | null>(null);
  const [hasItems, setHasItems] = useState(true);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const open = opening !== null;

  const close = useCallback(() => {
    setOpening(null);
    setPlace(null);
    triggerRef.current?.focus();
  }, []);

  // Placed before paint, then kept in place while the page scrolls or the window resizes.
  useLayoutEffect(() => {
    if (!open) return;
    const position = () => {
      const t = triggerRef.current?.getBoundingClientRect();
      const panel = panelRef.current;
      if (!t || !panel) return;
      const size = { width: Math.max(panel.offsetWidth, t.width), height: panel.offsetHeight };
      const at = placeMenu(t, size, { width: window.innerWidth, height: window.innerHeight }, align);
      setPlace({ ...at, minWidth: t.width });
    };
    position();
    window.addEventListener('resize', position);
    window.addEventListener('scroll', position, true);
    return () => {
      window.removeEventListener('resize', position);
      window.removeEventListener('scroll', position, true);
    };
  }, [open, align]);

  // First focus once the panel is in place.
  useLayoutEffect(() => {
    const panel = panelRef.current;
    if (!open || !place || !panel || panel.dataset.focused) return;
    panel.dataset.focused = '1';
    const items = enabledItems(panel);
    setHasItems(menuItems(panel).length > 0);
    const target = items.length ? (opening === 'last' ? items[items.length - 1] : items[0]) : firstFocusable(panel);
    (target ?? panel).focus({ preventScroll: true });
  }, [open, place, opening]);

  const guard = (e: { stopPropagation: () => void }) => {
    if (stopPropagation) e.stopPropagation();
  };

  const onTriggerKey = (e: ReactKeyboardEvent) => {
    if (disabled || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
    guard(e);
    e.preventDefault();
    setOpening(e.key === 'ArrowUp' ? 'last' : 'first');
  };

  const onPanelKey = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const panel = panelRef.current;
    if (!panel) return;
    const active = document.activeElement;
    const scope = (active?.parentElement?.closest('[role="menu"], .menu') as HTMLElement | null) ?? panel;
    const inSub = scope !== panel;
    if (e.key === 'Tab') {
      setOpening(null);
      setPlace(null);
      return;
    }
    e.stopPropagation();
    if (e.key === 'Escape' || (inSub && e.key === 'ArrowLeft')) {
      e.preventDefault();
      if (inSub) {
        const row = scope.closest<HTMLElement>('.is-open');
        row?.classList.remove('is-open');
        row?.focus();
      } else close();
      return;
    }
    if (e.key === 'ArrowRight' && active instanceof HTMLElement) {
      const sub = active.querySelector<HTMLElement>('[role="menu"]');
      if (sub) {
        e.preventDefault();
        active.classList.add('is-open');
        enabledItems(sub)[0]?.focus();
      }
      return;
    }
    if ((e.key === 'Enter' || e.key === ' ') && active instanceof HTMLElement && menuItems(scope).includes(active)) {
      e.preventDefault();
      active.click();
      return;
    }
    const target = nextItem(enabledItems(scope), active, e.key);
    if (target) {
      e.preventDefault();
      target.focus();
    }
  };

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        className={triggerClassName}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={triggerLabel}
        title={triggerTitle}
        disabled={disabled}
        onClick={(e: ReactMouseEvent) => {
          guard(e);
          if (open) close();
          else setOpening('first');
        }}
        onKeyDown={onTriggerKey}
      >
        {trigger}
      </button>
      {open
        ? createPortal(
            <>
              <div className="menu-layer" onMouseDown={(e) => e.target === e.currentTarget && close()} />
              <div
                ref={panelRef}
                id={menuId}
                className="menu"
                role={hasItems ? 'menu' : 'dialog'}
                aria-label={menuLabel}
                tabIndex={-1}
                style={{
                  ...menuStyle,
                  position: 'fixed',
                  left: place?.left ?? 0,
                  top: place?.top ?? 0,
                  minWidth: Math.max(place?.minWidth ?? 0, Number(menuStyle?.minWidth ?? 0) || 0),
                  visibility: place ? 'visible' : 'hidden',
                }}
                onKeyDown={onPanelKey}
                onClick={guard}
              >
                {menuHead ? <div className="menu-head">{menuHead}</div> : null}
                {children(close)}
              </div>
            </>,
            // Inside the root element, so the menu takes its theme and variables.
            triggerRef.current?.closest('.app-root') ?? document.body,
          )
        : null}
    </>
  );
}

interface MenuItemProps {
  children: ReactNode;
  selected?: boolean;
  onClick?: () => void;
  disabled?: boolean;
  className?: string;
  mainClassName?: string;
  trailing?: ReactNode;
}

export function MenuItem({ children, selected = false, onClick, disabled, className, mainClassName, trailing }: MenuItemProps) {
  const classes = (base: string) => [base, selected ? 'is-selected' : '', disabled ? 'disabled' : '', className].filter(Boolean).join(' ');
  if (trailing === undefined) {
    return (
      <button type="button" role="menuitemradio" aria-checked={selected} className={classes('menu-item')} disabled={disabled} tabIndex={-1} onClick={onClick}>
        {children}
      </button>
    );
  }
  // A row: a click anywhere but on its inner buttons chooses it.
  return (
    <div
      role="menuitemradio"
      aria-checked={selected}
      aria-disabled={disabled || undefined}
      className={classes('menu-item menu-item-with-trailing')}
      tabIndex={-1}
      onClick={(e) => {
        if (disabled) return;
        const inner = (e.target as Element).closest('button');
        if (inner && inner !== (e.currentTarget as Element)) return;
        onClick?.();
      }}
    >
      <span className={mainClassName}>{children}</span>
      {trailing}
    </div>
  );
}
