import { isObject } from '../isObject';
import { invoke } from './invoke';
import { invokeReply, isCount, orNull } from './reply';

const readPath = (v: unknown) => (typeof v === 'string' ? v : undefined);
const readPicked = (v: unknown) => (Array.isArray(v) ? (v.every((p) => typeof p === 'string') ? (v as string[]) : undefined) : readPath(v));

// The shell's window, dialog, file, opener and deep-link facilities. Window operations act on
// the calling window unless a label names another.

export interface Position {
  x: number;
  y: number;
}

const windowCall = <T>(command: string, label?: string, extra: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${command}`, label === undefined ? extra : { label, ...extra });

export const shellWindow = {
  minimize: (label?: string) => windowCall<null>('minimize', label),
  toggleMaximize: (label?: string) => windowCall<null>('toggle_maximize', label),
  close: (label?: string) => windowCall<null>('close', label),
  startDragging: (label?: string) => windowCall<null>('start_dragging', label),
  isMaximized: (label?: string) => windowCall<boolean>('is_maximized', label),
  outerPosition: (label?: string) => windowCall<Position>('outer_position', label),
  scaleFactor: (label?: string) => windowCall<number>('scale_factor', label),
  setPosition: (position: { Physical: Position } | { Logical: Position }, label?: string) =>
    windowCall<null>('set_position', label, { value: position }),
  setTheme: (theme: 'light' | 'dark' | null, label?: string) => windowCall<null>('set_theme', label, { value: theme }),
};

export interface FileFilter {
  name: string;
  extensions: string[];
}

export type MessageButtons =
  | 'Ok'
  | 'OkCancel'
  | 'YesNo'
  | 'YesNoCancel'
  | { ok: string; cancel?: string }
  | { yes: string; no: string; cancel?: string };

export const dialog = {
  message: (
    message: string,
    options: { title?: string; kind?: 'info' | 'warning' | 'error'; okButtonLabel?: string; buttons?: MessageButtons } = {},
  ) => invoke<string>('plugin:dialog|message', { message, ...options }),
  open: (options: {
    title?: string;
    filters?: FileFilter[];
    multiple?: boolean;
    directory?: boolean;
    recursive?: boolean;
    defaultPath?: string;
  } = {}) => invokeReply('plugin:dialog|open', { options }, orNull(readPicked)),
  save: (options: { title?: string; filters?: FileFilter[]; defaultPath?: string } = {}) =>
    invokeReply('plugin:dialog|save', { options }, orNull(readPath)),
};

export interface FileStatus {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
  readonly: boolean;
}

// What a save decides on (replace a file, refuse a folder) must come from a whole status.
function readFileStatus(v: unknown): FileStatus | undefined {
  if (!isObject(v) || ![v.isFile, v.isDirectory, v.isSymlink, v.readonly].every((b) => typeof b === 'boolean') || !isCount(v.size)) return undefined;
  return v as unknown as FileStatus;
}

export const fs = {
  readFile: async (path: string) => Uint8Array.from(await invoke<number[]>('plugin:fs|read_file', { path })),
  stat: (path: string) => invokeReply('plugin:fs|stat', { path }, readFileStatus),
  writeTextFile: (path: string, data: string) => invoke<null>('plugin:fs|write_text_file', { path, data }),
  // Fails with "File exists" instead of replacing a file already there.
  writeNewTextFile: (path: string, data: string) =>
    invoke<null>('plugin:fs|write_text_file', { path, data, createNew: true }),
};

export const opener = {
  openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
  revealItemInDir: (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path }),
};

export const deepLink = {
  getCurrent: () => invoke<string[] | null>('plugin:deep-link|get_current'),
};

// The URL the shell serves a granted media file under: in the web view its loopback media base
// (WebKitGTK plays no custom scheme) or else its asset scheme, in the test build the page
// origin's /asset/ route.
export function assetUrl(path: string): string {
  const encoded = encodeURIComponent(path);
  if (!window.webkit?.messageHandlers?.vestral) return `${location.origin}/asset/${encoded}`;
  return `${window.__vestralAssetBase ?? 'asset://localhost/'}${encoded}`;
}
