// The file on the Transcribe page: built from a media grant, with its extension checked against
// the kernel's list of audio and video extensions.
import { DEFAULT_AUDIO_EXTENSIONS } from '../../shared/kernel/health';
import type { MediaGrant } from '../Screens';

export type ExtensionStatus = 'recognized' | 'unknown' | 'missing';

export interface SelectedMediaFile {
  grantId: string;
  path: string;
  displayName: string;
  extension: string | null;
  extensionStatus: ExtensionStatus;
  source: 'drop' | 'picker';
}

const lastComponent = (path: string) => path.split(/[/\\]/).filter((part) => part !== '').at(-1) ?? '';

// The lower-case text after the last full stop; none when the stop is first or last.
export function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

// The kernel's list replaces the built-in one when it has entries once cleaned.
export function recognizedExtensions(reported: readonly string[] | null | undefined): string[] {
  const cleaned: string[] = [];
  for (const entry of reported ?? []) {
    const extension = entry.trim().toLowerCase().replace(/^\.+/, '');
    if (extension !== '' && !cleaned.includes(extension)) cleaned.push(extension);
  }
  return cleaned.length === 0 ? [...DEFAULT_AUDIO_EXTENSIONS] : cleaned;
}

export function selectedFileFrom(grant: MediaGrant, source: SelectedMediaFile['source'], recognized: readonly string[], fallbackName: string): SelectedMediaFile {
  const displayName = grant.displayName.trim() || lastComponent(grant.path) || fallbackName;
  const extension = extensionOf(displayName);
  const extensionStatus: ExtensionStatus = extension === null ? 'missing' : recognized.includes(extension) ? 'recognized' : 'unknown';
  return { grantId: grant.id, path: grant.path, displayName, extension, extensionStatus, source };
}

export const isModelPackage = (path: string) => extensionOf(lastComponent(path)) === 'vstr';

// A drop's paths: its files' paths, else the file:// entries of its URI list, decoded.
export function droppedPaths(files: readonly { path?: string }[], uriList: string): string[] {
  const fromFiles = files.map((file) => file.path ?? '').filter((path) => path !== '');
  if (fromFiles.length > 0) return fromFiles;
  return uriList
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.startsWith('file://'))
    .flatMap((line) => {
      try {
        return [decodeURIComponent(new URL(line).pathname)];
      } catch {
        return [];
      }
    });
}
