// Export through the save dialog and auto-save beside the source. Neither throws: every
// failure is a SaveOutcome whose detail is shown and whose diagnostic is logged.
import { errorText } from '../../shared/errors';
import type { FileFilter, FileStatus, MessageButtons } from '../../shared/bridge/facilities';
import { formatInfo, type SaveOutcome, type TranscriptResult } from './model';
import { exportBaseName } from './exportName';

export interface SaveAsShell {
  save(options: { title?: string; filters?: FileFilter[]; defaultPath?: string }): Promise<string | null>;
  message(
    message: string,
    options: { title?: string; kind?: 'info' | 'warning' | 'error'; buttons?: MessageButtons },
  ): Promise<string>;
  stat(path: string): Promise<FileStatus>;
  writeTextFile(path: string, data: string): Promise<unknown>;
}

// Writes only when nothing exists at the path; the failure for a taken name mentions it.
export interface CreateNewWriter {
  writeNewTextFile(path: string, data: string): Promise<unknown>;
}

const outcome = (state: SaveOutcome['state'], detail: string, outputPath: string | null = null, diagnostic = ''): SaveOutcome => ({
  state,
  detail,
  outputPath,
  diagnostic,
});

const NOT_FOUND = ['no such file', 'not found', 'does not exist', 'cannot find', 'os error 2'];
const SCOPE_REFUSAL = ['forbidden', 'not allowed', 'permission'];
const SAVE_DIALOG_HINT =
  'The export path must be selected through the native save dialog before Vestral Desktop can write the transcript.';
const OVERWRITE = 'Overwrite';

const mentions = (text: string, words: string[]) => words.some((word) => text.toLowerCase().includes(word));

function writeFailure(detail: string, path: string, error: unknown): SaveOutcome {
  const text = errorText(error);
  return outcome('error', detail, path, mentions(text, SCOPE_REFUSAL) ? `${text}\n\n${SAVE_DIALOG_HINT}` : text);
}

export async function saveTranscriptAs(
  result: TranscriptResult | null | undefined,
  displayName: string,
  shell: SaveAsShell,
): Promise<SaveOutcome> {
  if (!result) {
    return outcome('error', 'No transcript is available to export.', null, 'Export requires a successful transcription result.');
  }
  const info = formatInfo(result.responseFormat);
  let path: string | null;
  try {
    path = await shell.save({
      title: `Export ${info.label} transcript`,
      defaultPath: `${exportBaseName(displayName)}.${info.extension}`,
      filters: [{ name: info.label, extensions: [info.extension] }],
    });
  } catch (error) {
    return outcome('error', 'The save dialog could not be opened.', null, errorText(error));
  }
  if (!path) return outcome('cancelled', 'Export cancelled.');

  let exists = false;
  try {
    const status = await shell.stat(path);
    if (status.isDirectory) {
      return outcome('error', 'Choose a file path, not a directory.', path, `${path} is a directory.`);
    }
    if (!status.isFile) {
      return outcome('error', 'The selected export path is not a regular file.', path, `${path} is not a regular file.`);
    }
    exists = true;
  } catch (error) {
    const text = errorText(error);
    if (!mentions(text, NOT_FOUND)) return outcome('error', 'Could not inspect the selected export path.', path, text);
  }

  if (exists) {
    let answer: string;
    try {
      answer = await shell.message(`A file already exists at:\n\n${path}\n\nOverwrite it with the current transcript?`, {
        title: 'Overwrite transcript export?',
        kind: 'warning',
        buttons: { ok: OVERWRITE, cancel: 'Cancel' },
      });
    } catch (error) {
      return outcome('error', 'Could not confirm overwriting the existing export file.', path, errorText(error));
    }
    if (answer !== OVERWRITE) {
      return outcome('cancelled', 'Export cancelled before overwriting an existing file.', path);
    }
  }

  try {
    await shell.writeTextFile(path, result.rawText);
    return outcome('saved', 'Transcript exported.', path);
  } catch (error) {
    return writeFailure('Could not write the transcript export.', path, error);
  }
}

// The source's folder: up to its last separator; one at position 0 is the root.
function sourceFolder(sourcePath: string): string | null {
  const cut = Math.max(sourcePath.lastIndexOf('/'), sourcePath.lastIndexOf('\\'));
  if (cut < 0) return null;
  return cut === 0 ? sourcePath.slice(0, 1) : sourcePath.slice(0, cut);
}

function joinPath(folder: string | null, name: string): string {
  if (folder === null) return name;
  const separator = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  const trimmed = folder.replace(/[/\\]+$/, '');
  return `${trimmed}${separator}${name}`;
}

const ALREADY_EXISTS = ['already exists', 'file exists', 'os error 17', 'os error 80'];
// Far more than anyone keeps beside one source; stops a scope that refuses every name.
const MAX_NAME_TRIES = 1000;

// The nth candidate: "talk.txt", then "talk (2).txt", "talk (3).txt" …
const candidateName = (base: string, extension: string, n: number) =>
  n === 1 ? `${base}.${extension}` : `${base} (${n}).${extension}`;

export async function autoSaveTranscript(
  result: TranscriptResult | null | undefined,
  sourcePath: string,
  outputDirectory: string | null | undefined,
  writer: CreateNewWriter,
): Promise<SaveOutcome> {
  if (!result) {
    return outcome('disabled', 'No transcript is available to auto-save.', null, 'Auto-save requires a successful transcription result.');
  }
  const folder = outputDirectory && outputDirectory.trim() !== '' ? outputDirectory : sourceFolder(sourcePath);
  const info = formatInfo(result.responseFormat);
  const base = exportBaseName(sourcePath);
  // A file that is already there is never replaced: the next free numbered name is taken.
  let path = '';
  for (let n = 1; n <= MAX_NAME_TRIES; n += 1) {
    path = joinPath(folder, candidateName(base, info.extension, n));
    try {
      await writer.writeNewTextFile(path, result.rawText);
      return outcome('saved', 'Transcript auto-saved.', path);
    } catch (error) {
      if (!mentions(errorText(error), ALREADY_EXISTS)) return writeFailure('Could not auto-save the transcript.', path, error);
    }
  }
  return outcome('error', 'Could not auto-save the transcript.', path, `Every numbered name up to ${MAX_NAME_TRIES} is taken.`);
}
