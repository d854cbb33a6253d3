import type { CSSProperties } from 'react';

// The glyph set every view draws from: our own 24-unit line drawings.
const PATHS = {
  transcribe: 'M6 3h9l4 4v14H6z M15 3v4h4 M9 11h7 M9 15h7 M9 19h4',
  live: 'M4 12h2 M8 8v8 M12 5v14 M16 8v8 M20 12h-2',
  models: 'M12 3l8 4.5v9L12 21l-8-4.5v-9z M12 12l8-4.5 M12 12v9 M12 12L4 7.5',
  history: 'M4 12a8 8 0 1 0 2.3-5.6 M4 4v4h4 M12 8v4l3 2',
  settings: 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6 M12 2v3 M12 19v3 M2 12h3 M19 12h3 M4.9 4.9l2.1 2.1 M17 17l2.1 2.1 M4.9 19.1l2.1-2.1 M17 7l2.1-2.1',
  upload: 'M12 16V4 M7 9l5-5 5 5 M4 16v4h16v-4',
  file: 'M6 3h9l4 4v14H6z M15 3v4h4',
  audio: 'M9 18V6l10-2v12 M9 18a3 3 0 1 1-6 0a3 3 0 1 1 6 0 M19 16a3 3 0 1 1-6 0a3 3 0 1 1 6 0',
  waveDoc: 'M6 3h9l4 4v14H6z M9 14v2 M12 11v8 M15 13v4',
  captions: 'M3 6h18v12H3z M7 11h4 M13 11h4 M7 14h6',
  video: 'M3 7h12v10H3z M15 10l6-3v10l-6-3',
  close: 'M6 6l12 12 M18 6L6 18',
  caret: 'M6 9l6 6 6-6',
  copy: 'M9 9h11v11H9z M5 15H4V4h11v1',
  export: 'M12 3v12 M7 8l5-5 5 5 M5 14v6h14v-6',
  check: 'M5 12l5 5 9-10',
  arrowRight: 'M5 12h14 M13 6l6 6-6 6',
  plus: 'M12 5v14 M5 12h14',
  hash: 'M5 9h14 M5 15h14 M10 4L8 20 M16 4l-2 16',
  play: 'M7 4l13 8-13 8z',
  pause: 'M7 5h3v14H7z M14 5h3v14h-3z',
  power: 'M12 3v9 M6.3 7a8 8 0 1 0 11.4 0',
  refresh: 'M20 12a8 8 0 1 1-2.3-5.6 M20 4v4h-4',
  download: 'M12 4v12 M7 11l5 5 5-5 M5 20h14',
  trash: 'M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13',
  sparkle: 'M12 3l2 7 7 2-7 2-2 7-2-7-7-2 7-2z',
  star: 'M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.2L12 17.4 6.5 20.3l1-6.2L3 9.7l6.2-.9z',
  alert: 'M12 3l10 18H2z M12 10v5 M12 18v.5',
  info: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18 M12 11v6 M12 7.5v.5',
  help: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18 M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 1-1 1.7 M12 17v.5',
  external: 'M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6',
  mic: 'M9 4a3 3 0 0 1 6 0v7a3 3 0 0 1-6 0z M5 11a7 7 0 0 0 14 0 M12 18v3',
  speaker: 'M4 9h4l5-4v14l-5-4H4z M16 9a4 4 0 0 1 0 6 M18.5 6.5a8 8 0 0 1 0 11',
  users: 'M9 11a3.5 3.5 0 1 0 0-7a3.5 3.5 0 1 0 0 7 M2 20c0-4 3-6 7-6s7 2 7 6 M16 4.5a3.5 3.5 0 0 1 0 6.5 M18 14c2.5.5 4 2.5 4 6',
  language: 'M4 5h10 M9 3v2 M6 5c1 4 4 7 7 8 M12 5c-1 4-4 7-7 8 M13 21l4-10 4 10 M14.5 17h5',
  globe: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18 M3 12h18 M12 3c3 3 3 15 0 18 M12 3c-3 3-3 15 0 18',
  chip: 'M7 7h10v10H7z M10 10h4v4h-4z M9 3v4 M15 3v4 M9 17v4 M15 17v4 M3 9h4 M3 15h4 M17 9h4 M17 15h4',
  cpu: 'M6 6h12v12H6z M9 2v4 M15 2v4 M9 18v4 M15 18v4 M2 9h4 M2 15h4 M18 9h4 M18 15h4',
  gpu: 'M3 7h18v10H3z M8 12a2 2 0 1 0 0 .1 M16 12a2 2 0 1 0 0 .1 M6 17v3 M18 17v3',
  server: 'M4 4h16v6H4z M4 14h16v6H4z M8 7h.5 M8 17h.5',
  keyboard: 'M3 6h18v12H3z M7 10h.5 M11 10h.5 M15 10h.5 M7 14h10',
  lock: 'M6 11h12v10H6z M8 11V7a4 4 0 0 1 8 0v4',
  key: 'M8 15a4 4 0 1 0 0-.1 M11 12l9-9 M16 7l3 3',
  search: 'M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14 M16 16l5 5',
  pip: 'M3 5h18v14H3z M12 12h7v5h-7z',
  accessibility: 'M12 3a2 2 0 1 0 0 4a2 2 0 1 0 0-4 M5 9l7 1 7-1 M12 10v5 M9 21l3-6 3 6',
  control: 'M4 6h10 M18 6h2 M4 12h4 M12 12h8 M4 18h12 M20 18h0 M16 4v4 M10 10v4 M18 16v4',
  flask: 'M9 3h6 M10 3v6L4 20h16L14 9V3 M7 15h10',
  finetune: 'M6 4v16 M12 4v16 M18 4v16 M4 8h4 M10 15h4 M16 10h4',
  leaf: 'M5 19C5 9 11 4 20 4c0 9-5 15-15 15z M5 19l8-8',
  sliders: 'M4 7h9 M17 7h3 M15 5v4 M4 17h3 M11 17h9 M9 15v4',
} as const;

export type IconName = keyof typeof PATHS;
export const ICON_NAMES = Object.keys(PATHS) as IconName[];

interface IconProps {
  name: string;
  size?: number;
  stroke?: number;
  fill?: boolean;
  style?: CSSProperties;
  className?: string;
}

export function Icon({ name, size = 18, stroke = 1.75, fill = false, style, className }: IconProps) {
  if (!Object.hasOwn(PATHS, name)) return null;
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill ? 'currentColor' : 'none'}
      style={style}
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name as IconName]} />
    </svg>
  );
}
