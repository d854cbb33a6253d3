import { useLayoutEffect, useRef } from 'react';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el === document.activeElement || el.getClientRects().length > 0 || el.offsetParent !== null,
  );
}

// Keeps the keyboard inside an open dialog: focus moves in on mount and back to the opener on
// unmount, Tab wraps, Escape closes before anything else sees it (unless a menu of the dialog,
// or a field that undoes its edit on Escape, has the focus).
export function useModalFocusTrap<T extends HTMLElement>(onClose: () => void) {
  const ref = useRef<T>(null);
  const close = useRef(onClose);
  close.current = onClose;

  // Before paint, so a key pressed as soon as the dialog shows already meets the trap.
  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const dialog = ref.current;
    if (dialog) {
      // An element of the dialog that asked for the first focus keeps it.
      const preferred = dialog.querySelector<HTMLElement>('[data-autofocus]');
      (preferred ?? focusables(dialog)[0] ?? dialog).focus({ preventScroll: true });
    }
    const onKey = (e: KeyboardEvent) => {
      const root = ref.current;
      if (!root) return;
      if (e.key === 'Escape') {
        // A menu opened from the dialog, or a field undoing its edit, takes Escape; the dialog stays.
        if (e.target instanceof Element && e.target.closest('.menu, [data-escape-undoes]')) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        close.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusables(root);
      if (items.length === 0) {
        e.preventDefault();
        root.focus({ preventScroll: true });
        return;
      }
      const first = items[0]!;
      const last = items[items.length - 1]!;
      const active = document.activeElement as HTMLElement | null;
      const inside = active !== null && root.contains(active);
      if (!inside || (e.shiftKey && active === first) || (!e.shiftKey && active === last)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      opener?.focus?.({ preventScroll: true });
    };
  }, []);
  return ref;
}
