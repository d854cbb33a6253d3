const ITEM_SELECTOR = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], .menu-item';
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

const isDisabled = (el: Element) =>
  el.hasAttribute('disabled') || el.getAttribute('aria-disabled') === 'true' || el.classList.contains('disabled');

// The items of one menu level (not those of its sub-menus); items without a role become menu items.
export function menuItems(scope: Element): HTMLElement[] {
  const items = [...scope.querySelectorAll<HTMLElement>(ITEM_SELECTOR)].filter(
    (el) => el.parentElement?.closest('[role="menu"], .menu') === scope,
  );
  for (const item of items) if (!item.hasAttribute('role')) item.setAttribute('role', 'menuitem');
  return items;
}

export const enabledItems = (scope: Element) => menuItems(scope).filter((el) => !isDisabled(el));

export function firstFocusable(scope: Element): HTMLElement | null {
  return scope.querySelector<HTMLElement>(FOCUSABLE);
}

// The next enabled item for a navigation key, wrapping; null for other keys.
export function nextItem(items: HTMLElement[], current: Element | null, key: string): HTMLElement | null {
  if (items.length === 0) return null;
  const index = current ? items.indexOf(current as HTMLElement) : -1;
  switch (key) {
    case 'ArrowDown':
      return items[(index + 1) % items.length]!;
    case 'ArrowUp':
      return items[index <= 0 ? items.length - 1 : index - 1]!;
    case 'Home':
      return items[0]!;
    case 'End':
      return items[items.length - 1]!;
    default:
      return null;
  }
}
