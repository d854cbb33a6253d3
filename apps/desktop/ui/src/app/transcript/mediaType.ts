// The media type the preview gives a source file, from its extension.
import { ownValue } from '../../shared/ownValue';

const TYPES: Record<string, string> = {
  wav: 'audio/wav',
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  mp4a: 'audio/mp4',
  aac: 'audio/aac',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  flac: 'audio/flac',
  opus: 'audio/opus',
  mp4: 'video/mp4',
  mov: 'video/quicktime',
  qta: 'video/quicktime',
  webm: 'video/webm',
  mkv: 'video/x-matroska',
};

export function mediaTypeOf(path: string): string {
  const name = path.split(/[/\\]/).at(-1) ?? '';
  const dot = name.lastIndexOf('.');
  const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  return ownValue(TYPES, extension) ?? 'application/octet-stream';
}

export const isVideoPath = (path: string) => mediaTypeOf(path).startsWith('video/');
