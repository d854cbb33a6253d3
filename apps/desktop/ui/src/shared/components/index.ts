export { Icon, ICON_NAMES, type IconName } from './Icon';
export { Toggle } from './Toggle';
export { ConfirmDialog } from './ConfirmDialog';
export { useModalFocusTrap } from './useModalFocusTrap';
