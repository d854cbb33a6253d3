export type MenuAlign = 'left' | 'right' | 'center';

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const GAP = 6;
const MARGIN = 8;

// Where an open menu goes: 6 px below its trigger, aligned to it, at least 8 px inside the
// viewport; above the trigger when it does not fit below, pinned to the bottom margin when it
// fits neither way.
export function placeMenu(
  trigger: Rect,
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
  align: MenuAlign,
): { left: number; top: number } {
  let left = trigger.left;
  if (align === 'right') left = trigger.left + trigger.width - menu.width;
  else if (align === 'center') left = trigger.left + (trigger.width - menu.width) / 2;
  left = Math.max(MARGIN, Math.min(left, viewport.width - MARGIN - menu.width));

  const below = trigger.top + trigger.height + GAP;
  const above = trigger.top - GAP - menu.height;
  let top: number;
  if (below + menu.height <= viewport.height - MARGIN) top = below;
  else if (above >= MARGIN) top = above;
  else top = Math.max(MARGIN, viewport.height - MARGIN - menu.height);
  return { left, top };
}
