interface ToggleProps {
  value: boolean;
  onChange: (value: boolean) => void;
  className?: string;
  onColor?: string;
  offColor?: string;
  disabled?: boolean;
  'aria-label'?: string;
  'aria-labelledby'?: string;
}

export function Toggle({ value, onChange, className, onColor = 'var(--accent)', offColor = 'var(--toggle-off-color, var(--border-2))', disabled, ...label }: ToggleProps) {
  const classes = ['toggle-track', className, disabled ? 'disabled' : ''].filter(Boolean).join(' ');
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      className={classes}
      disabled={disabled}
      style={{ background: value ? onColor : offColor }}
      onClick={() => {
        if (!disabled) onChange(!value);
      }}
      {...label}
    >
      <span className="toggle-thumb" />
    </button>
  );
}
