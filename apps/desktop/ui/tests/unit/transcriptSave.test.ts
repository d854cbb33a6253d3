import type { TextKey } from '../../src/shared/i18n';
// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { FileStatus } from '../../src/shared/bridge';
import { autoSaveTranscript, saveTranscriptAs, type SaveAsShell, type TranscriptResult } from '../../src/app/transcript';
import { translate, type TextVars } from '../../src/shared/i18n/translate';

const en = (key: TextKey, vars?: TextVars) => translate('en', key, vars);
const zh = (key: TextKey, vars?: TextVars) => translate('zh-CN', key, vars);

const result = (responseFormat: TranscriptResult['responseFormat'], rawText = 'content'): TranscriptResult => ({
  responseFormat,
  rawText,
  previewText: rawText,
  contentType: '',
});

const status = (kind: 'file' | 'dir' | 'other'): FileStatus => ({
  isFile: kind === 'file',
  isDirectory: kind === 'dir',
  isSymlink: false,
  size: 0,
  mtime: null,
  atime: null,
  birthtime: null,
  readonly: false,
});

interface Script {
  save?: () => string | null;
  stat?: () => FileStatus;
  answer?: () => string;
  write?: () => void;
}

function scriptedShell(script: Script) {
  const log: string[] = [];
  const shell: SaveAsShell = {
    save: async (options) => {
      log.push(`save ${JSON.stringify(options)}`);
      return script.save ? script.save() : '/out/a.srt';
    },
    stat: async (path) => {
      log.push(`stat ${path}`);
      if (script.stat) return script.stat();
      throw new Error(`failed to get metadata of path: ${path} with error: No such file or directory (os error 2)`);
    },
    message: async (message, options) => {
      log.push(`ask ${options.title} ${message}`);
      return script.answer ? script.answer() : 'Overwrite';
    },
    writeTextFile: async (path, data) => {
      log.push(`write ${path} ${data}`);
      script.write?.();
    },
  };
  return { shell, log };
}

const fail = (text: string) => () => {
  throw new Error(text);
};

describe('save as', () => {
  it('offers the export name and the format filter, and writes a new path', async () => {
    const { shell, log } = scriptedShell({});
    expect(await saveTranscriptAs(result('srt', '1\n'), '/music/talk.mp4', shell, '', en)).toEqual({
      state: 'saved',
      detail: 'Transcript exported.',
      outputPath: '/out/a.srt',
      diagnostic: '',
    });
    expect(log).toEqual([
      'save {"title":"Export SRT subtitles transcript","defaultPath":"talk.srt","filters":[{"name":"SRT subtitles","extensions":["srt"]}]}',
      'stat /out/a.srt',
      'write /out/a.srt 1\n',
    ]);
  });

  it.each([
    ['/music/sub/talk.mp4', '/music/sub/talk.srt'],
    ['/talk.mp4', '/talk.srt'],
    ['C:\\Users\\me\\talk.mp4', 'C:\\Users\\me\\talk.srt'],
    ['', 'talk.srt'],
  ])('opens the save dialog beside the source %j', async (sourcePath, defaultPath) => {
    const { shell, log } = scriptedShell({});
    await saveTranscriptAs(result('srt'), 'talk.mp4', shell, sourcePath, en);
    expect(JSON.parse(log[0]!.slice('save '.length)).defaultPath).toBe(defaultPath);
  });

  it('joins a folder holding a long run of separators at once', async () => {
    const { shell, log } = scriptedShell({});
    await saveTranscriptAs(result('srt'), 'talk.mp4', shell, `${'/'.repeat(300_000)}music/talk.mp4`, en);
    expect(JSON.parse(log[0]!.slice('save '.length)).defaultPath).toBe(`${'/'.repeat(300_000)}music/talk.srt`);
  });

  it('speaks the interface language in its dialogs and outcome', async () => {
    const { shell, log } = scriptedShell({ stat: () => status('file'), answer: () => '覆盖' });
    expect(await saveTranscriptAs(result('srt'), 'talk', shell, '', zh)).toMatchObject({ state: 'saved', detail: '转写稿已导出。' });
    expect(log.filter((line) => !line.startsWith('stat') && !line.startsWith('write'))).toEqual([
      'save {"title":"导出转写稿（SRT 字幕）","defaultPath":"talk.srt","filters":[{"name":"SRT 字幕","extensions":["srt"]}]}',
      'ask 覆盖已导出的转写稿？ 该位置已有文件：\n\n/out/a.srt\n\n要用当前转写稿覆盖它吗？',
    ]);
  });

  it('asks once before overwriting an existing file', async () => {
    const { shell, log } = scriptedShell({ stat: () => status('file') });
    expect((await saveTranscriptAs(result('srt'), 'talk', shell, '', en)).state).toBe('saved');
    expect(log.filter((line) => line.startsWith('ask'))).toEqual([
      'ask Overwrite transcript export? A file already exists at:\n\n/out/a.srt\n\nOverwrite it with the current transcript?',
    ]);
  });

  it.each<[string, Script, string, string, string]>([
    ['a dialog that cannot open', { save: fail('no display') }, 'error', 'The save dialog could not be opened.', 'no display'],
    ['no path chosen', { save: () => null }, 'cancelled', 'Export cancelled.', ''],
    ['a directory', { stat: () => status('dir') }, 'error', 'Choose a file path, not a directory.', '/out/a.srt is a directory.'],
    ['something not a file', { stat: () => status('other') }, 'error', 'The selected export path is not a regular file.', '/out/a.srt is not a regular file.'],
    ['a status failure', { stat: fail('Input/output error (os error 5)') }, 'error', 'Could not inspect the selected export path.', 'Input/output error (os error 5)'],
    ['a status failure whose code starts with 2', { stat: fail('Too many open files (os error 24)') }, 'error', 'Could not inspect the selected export path.', 'Too many open files (os error 24)'],
    ['a declined overwrite', { stat: () => status('file'), answer: () => 'Cancel' }, 'cancelled', 'Export cancelled before overwriting an existing file.', ''],
    ['a failed overwrite prompt', { stat: () => status('file'), answer: fail('dialog gone') }, 'error', 'Could not confirm overwriting the existing export file.', 'dialog gone'],
    ['a failed write', { write: fail('disk full') }, 'error', 'Could not write the transcript export.', 'disk full'],
    [
      'a write the scope refuses',
      { write: fail('forbidden path: /out/a.srt') },
      'error',
      'Could not write the transcript export.',
      'forbidden path: /out/a.srt\n\nThe export path must be selected through the native save dialog before Vestral Desktop can write the transcript.',
    ],
  ])('reports %s', async (_name, script, state, detail, diagnostic) => {
    const { shell, log } = scriptedShell(script);
    const outcome = await saveTranscriptAs(result('srt'), 'talk', shell, '', en);
    expect(outcome).toMatchObject({ state, detail, diagnostic });
    if (state !== 'saved' && !detail.startsWith('Could not write')) expect(log.some((line) => line.startsWith('write'))).toBe(false);
  });

  it.each(['does not exist', 'cannot find the file', 'Not Found', 'No such file or directory (os error 2)'])(
    'takes a status failure saying "%s" as a new path',
    async (text) => {
      const { shell } = scriptedShell({ stat: fail(text) });
      expect((await saveTranscriptAs(result('text'), 'talk', shell, '', en)).state).toBe('saved');
    },
  );

  it('refuses to export without a transcript', async () => {
    const { shell, log } = scriptedShell({});
    expect(await saveTranscriptAs(null, 'talk', shell, '', en)).toEqual({
      state: 'error',
      detail: 'No transcript is available to export.',
      outputPath: null,
      diagnostic: 'Export requires a successful transcription result.',
    });
    expect(log).toEqual([]);
  });
});

// A folder of existing files; writes refuse a taken name as the shell's create-new write does.
function folderWriter(existing: string[], refusal?: string) {
  const files = new Map(existing.map((path) => [path, 'hand-made']));
  return {
    files,
    writeNewTextFile: async (path: string, data: string) => {
      if (refusal) throw new Error(refusal);
      if (files.has(path)) throw new Error(`failed to write file at path: ${path} with error: File exists (os error 17)`);
      files.set(path, data);
    },
  };
}

describe('auto-save', () => {
  it.each([
    ['/music/a.mp3', null, 'text', '/music/a.txt'],
    ['/music/a.mp3', 'D:\\out\\', 'text', 'D:\\out\\a.txt'],
    ['/music/a.mp3', '  ', 'srt', '/music/a.srt'],
    ['/a.mp3', null, 'vtt', '/a.vtt'],
    ['C:\\rec\\talk.wav', null, 'markdown', 'C:\\rec\\talk.md'],
    ['talk.wav', null, 'verbose_json', 'talk.verbose.json'],
    ['/music/a.mp3', '/out//', 'json', '/out/a.json'],
  ] as const)('%s with output folder %s writes %s as %s', async (source, folder, format, path) => {
    const writer = folderWriter([]);
    expect(await autoSaveTranscript(result(format), source, folder, writer, en)).toEqual({
      state: 'saved',
      detail: 'Transcript auto-saved.',
      outputPath: path,
      diagnostic: '',
    });
    expect(writer.files.get(path)).toBe('content');
  });

  it('never replaces a file of the same name: the next numbered name is taken', async () => {
    const writer = folderWriter(['/music/talk.srt', '/music/talk (2).srt']);
    const outcome = await autoSaveTranscript(result('srt', 'new'), '/music/talk.mp4', null, writer, en);
    expect(outcome.outputPath).toBe('/music/talk (3).srt');
    expect(writer.files.get('/music/talk.srt')).toBe('hand-made');
    expect(writer.files.get('/music/talk (2).srt')).toBe('hand-made');
    expect(writer.files.get('/music/talk (3).srt')).toBe('new');
  });

  it('keeps a numbered name within a file name beside a source whose name is as long as allowed', async () => {
    const long = 'n'.repeat(251);
    const writer = folderWriter([`/music/${long}.srt`]);
    const outcome = await autoSaveTranscript(result('srt'), `/music/${long}.wav`, null, writer, en);
    expect(outcome.outputPath).toBe(`/music/${'n'.repeat(247)} (2).srt`);
  });

  it('reports a refused write with the save-dialog hint', async () => {
    const outcome = await autoSaveTranscript(result('text'), '/music/a.mp3', null, folderWriter([], 'path not allowed: /music/a.txt'), en);
    expect(outcome).toEqual({
      state: 'error',
      detail: 'Could not auto-save the transcript.',
      outputPath: '/music/a.txt',
      diagnostic:
        'path not allowed: /music/a.txt\n\nThe export path must be selected through the native save dialog before Vestral Desktop can write the transcript.',
    });
  });

  it('is disabled without a transcript', async () => {
    expect(await autoSaveTranscript(undefined, '/music/a.mp3', null, folderWriter([]), en)).toEqual({
      state: 'disabled',
      detail: 'No transcript is available to auto-save.',
      outputPath: null,
      diagnostic: 'Auto-save requires a successful transcription result.',
    });
  });
});
