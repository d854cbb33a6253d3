export { Icon, ICON_NAMES, type IconName } from './Icon';
export { Toggle } from './Toggle';
export { ConfirmDialog } from './ConfirmDialog';
export { useModalFocusTrap } from './useModalFocusTrap';
export { DropdownMenu, MenuItem } from './DropdownMenu';
export { placeMenu, type MenuAlign } from './menuPlacement';
export { SegmentedControl, segmentTarget, type SegmentOption } from './SegmentedControl';
export { SelectMenu, type SelectOption } from './SelectMenu';
export { SettingsCard, SettingsRow, SaveStatus } from './Settings';
