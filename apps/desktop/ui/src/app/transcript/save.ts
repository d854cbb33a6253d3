import type { Translate } from '../../shared/i18n';
// Export through the save dialog and auto-save beside the source. Neither throws: every
// failure is a SaveOutcome whose detail is shown and whose diagnostic is logged.
import { errorText } from '../../shared/errors';
import type { FileFilter, FileStatus, MessageButtons } from '../../shared/bridge/facilities';
import { formatInfo, type SaveOutcome, type TranscriptResult } from './model';
import { dropTrailing, exportBaseName, exportFileName, nameWithin } from './exportName';

// The interface's words: outcomes and dialogs speak the language the page is shown in.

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

// An error code counts only whole: "os error 24" (too many open files) says nothing of a file
// not being there, and read as "os error 2" it would skip the overwrite question.
const mentions = (text: string, words: string[]) => {
  const lower = text.toLowerCase();
  return words.some((word) => new RegExp(`${word}(?!\\d)`).test(lower));
};

function writeFailure(detail: string, path: string, error: unknown): SaveOutcome {
  const text = errorText(error);
  return outcome('error', detail, path, mentions(text, SCOPE_REFUSAL) ? `${text}\n\n${SAVE_DIALOG_HINT}` : text);
}

export async function saveTranscriptAs(
  result: TranscriptResult | null | undefined,
  displayName: string,
  shell: SaveAsShell,
  sourcePath: string,
  t: Translate,
): Promise<SaveOutcome> {
  const overwrite = t('export.overwrite');
  if (!result) {
    return outcome('error', t('export.noTranscript'), null, 'Export requires a successful transcription result.');
  }
  const info = formatInfo(result.responseFormat);
  let path: string | null;
  try {
    path = await shell.save({
      title: t('export.dialogTitle', { format: t(info.labelKey) }),
      // Beside the source when there is one: a bare name opens the dialog in the working folder.
      defaultPath: joinPath(sourceFolder(sourcePath), exportFileName(displayName, info.extension)),
      filters: [{ name: t(info.labelKey), extensions: [info.extension] }],
    });
  } catch (error) {
    return outcome('error', t('export.dialogFailed'), null, errorText(error));
  }
  if (!path) return outcome('cancelled', t('export.cancelled'));

  let exists = false;
  try {
    const status = await shell.stat(path);
    if (status.isDirectory) {
      return outcome('error', t('export.isDirectory'), path, `${path} is a directory.`);
    }
    if (!status.isFile) {
      return outcome('error', t('export.notRegularFile'), path, `${path} is not a regular file.`);
    }
    exists = true;
  } catch (error) {
    const text = errorText(error);
    if (!mentions(text, NOT_FOUND)) return outcome('error', t('export.inspectFailed'), path, text);
  }

  if (exists) {
    let answer: string;
    try {
      answer = await shell.message(t('export.overwriteBody', { path }), {
        title: t('export.overwriteTitle'),
        kind: 'warning',
        buttons: { ok: overwrite, cancel: t('common.cancel') },
      });
    } catch (error) {
      return outcome('error', t('export.confirmFailed'), path, errorText(error));
    }
    if (answer !== overwrite) {
      return outcome('cancelled', t('export.cancelledBeforeOverwrite'), path);
    }
  }

  try {
    await shell.writeTextFile(path, result.rawText);
    return outcome('saved', t('export.saved'), path);
  } catch (error) {
    return writeFailure(t('export.writeFailed'), path, error);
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
  const trimmed = dropTrailing(folder, '/\\');
  return `${trimmed}${separator}${name}`;
}

const ALREADY_EXISTS = ['already exists', 'file exists', 'os error 17', 'os error 80'];
// Far more than anyone keeps beside one source; stops a scope that refuses every name.
const MAX_NAME_TRIES = 1000;

// The nth candidate: "talk.txt", then "talk (2).txt", "talk (3).txt" …
const candidateName = (base: string, extension: string, n: number) =>
  nameWithin(base, n === 1 ? `.${extension}` : ` (${n}).${extension}`);

export async function autoSaveTranscript(
  result: TranscriptResult | null | undefined,
  sourcePath: string,
  outputDirectory: string | null | undefined,
  writer: CreateNewWriter,
  t: Translate,
): Promise<SaveOutcome> {
  if (!result) {
    return outcome('disabled', t('export.noTranscriptToAutoSave'), null, 'Auto-save requires a successful transcription result.');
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
      return outcome('saved', t('export.autoSaved'), path);
    } catch (error) {
      if (!mentions(errorText(error), ALREADY_EXISTS)) return writeFailure(t('export.autoSaveFailed'), path, error);
    }
  }
  return outcome('error', t('export.autoSaveFailed'), path, `Every numbered name up to ${MAX_NAME_TRIES} is taken.`);
}
