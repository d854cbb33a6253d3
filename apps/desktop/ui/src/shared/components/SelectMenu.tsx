import type { ReactNode } from 'react';
import { DropdownMenu, MenuItem } from './DropdownMenu';
import { Icon } from './Icon';

export interface SelectOption {
  id: string;
  label: ReactNode;
  meta?: ReactNode;
}

interface SelectMenuProps {
  value: string;
  options: readonly SelectOption[];
  onChange: (id: string) => void;
  head?: ReactNode;
  minWidth?: number;
  maxHeight?: number;
  disabled?: boolean;
  'aria-label'?: string;
}

export function SelectMenu({ value, options, onChange, head, minWidth = 200, maxHeight = 360, disabled, 'aria-label': label }: SelectMenuProps) {
  const selected = options.find((o) => o.id === value) ?? options[0];
  return (
    <DropdownMenu
      triggerClassName="select-trigger"
      triggerLabel={label}
      disabled={disabled}
      menuHead={head}
      menuStyle={{ minWidth, maxHeight, overflowY: 'auto' }}
      trigger={
        <>
          <span className="select-label">{selected?.label}</span>
          <Icon name="caret" size={14} style={{ opacity: 0.5 }} />
        </>
      }
    >
      {(close) =>
        options.map((o) => (
          <MenuItem
            key={o.id}
            selected={o.id === value}
            onClick={() => {
              onChange(o.id);
              close();
            }}
          >
            <span className="mi-name">{o.label}</span>
            {o.id !== value && o.meta ? <span className="mi-meta">{o.meta}</span> : null}
          </MenuItem>
        ))
      }
    </DropdownMenu>
  );
}
