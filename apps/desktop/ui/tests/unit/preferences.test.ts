import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { combinedHotwordSupport, readCapabilities, sessionHotwords, UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import type { DaemonConnection } from '../../src/app/daemon/connection';
import { DEFAULT_PREFERENCES, mergePreferences, minimalPatch, preferencesWire, readPreferencesReply, type Preferences } from '../../src/app/preferences/record';
import { shortcutFromString, shortcutToString } from '../../src/app/preferences/shortcut';
import { NOT_LOADED, PreferencesStore, type StoreDeps } from '../../src/app/preferences/store';
import { usePreferences } from '../../src/app/preferences/usePreferences';
import { installFakeShell, settle } from './fakeShell';

const read = (reply: unknown) => readPreferencesReply(reply);
const failure = (reply: unknown) => {
  try {
    read(reply);
  } catch (error) {
    return [(error as Error).message, (error as { diagnostic: string }).diagnostic];
  }
  throw new Error('did not fail');
};

describe('reading the record', () => {
  it.each([
    [{ preferences: { inferenceThreads: 0 } }, { inferenceThreads: 1 }],
    [{ preferences: { inferenceThreads: 300 } }, { inferenceThreads: 256 }],
    [{ inference_threads: 3.6 }, { inferenceThreads: 4 }],
    [{ inference_threads: 1e9 }, { inferenceThreads: 256 }],
    [{ inference_threads: 8, inferenceThreads: 2 }, { inferenceThreads: 8 }],
    [{ inference_threads: null, inferenceThreads: 2 }, { inferenceThreads: 2 }],
    [{ hotwords: ['Foo', 'foo', '  bar ', ''] }, { hotwords: ['Foo', 'bar'] }],
    [{ theme: 'Dark' }, { appearance: { theme: 'dark', accent: '#2fa663', density: 'comfortable' } }],
    [{ appearance: { dark: false, accent: ' #123 ' } }, { appearance: { theme: 'light', accent: '#123', density: 'comfortable' } }],
    [{}, { appearance: DEFAULT_PREFERENCES.appearance, historyRetention: 'last5', idleUnload: 'never' }],
    [{ word_timestamps: true }, { wordTimestamps: false }],
    [{ quant_preference: { mode: 'pinned', quant: ' q8_0 ' } }, { quantPreference: { mode: 'pinned', quant: 'q8_0' } }],
    [{ history_retention: 'decade', idle_unload: '5m', execution_target: 'gpu' }, { historyRetention: 'last5', idleUnload: 'never', executionTarget: 'auto' }],
    [{ language: '  ', output_dir: '  ' }, { language: 'auto', outputDirectory: null }],
    [{ dictation_shortcut: 'LControl+LShift+K' }, { dictationShortcut: ['L⌃', 'L⇧', 'K'] }],
    [{ dictation_shortcut: ' + ' }, { dictationShortcut: ['L⌃', 'L⌘'] }],
    [{ diarize: false }, { diarize: true }],
    [{}, { voiceIdSegmenter: 'auto', voiceIdEmbedder: 'redimnet2' }],
    [{ voice_id_segmenter: 'segmentation_3_0', voice_id_embedder: 'wespeaker' }, { voiceIdSegmenter: 'segmentation_3_0', voiceIdEmbedder: 'wespeaker' }],
    [{ voiceIdSegmenter: 'segmentation_3_0', voiceIdEmbedder: 'wespeaker' }, { voiceIdSegmenter: 'segmentation_3_0', voiceIdEmbedder: 'wespeaker' }],
    [{ voice_id_segmenter: 'diarizen', voice_id_embedder: 'WeSpeaker' }, { voiceIdSegmenter: 'auto', voiceIdEmbedder: 'redimnet2' }],
  ])('%j reads as %j', (reply, expected) => expect(read(reply)).toMatchObject(expected));

  it.each([
    ['x', ['Preferences response was not valid JSON.', 'Expected preferences object, got: "x"']],
    [{ quant_preference: { mode: 'pinned' } }, ['Preferences response was not valid JSON.', 'quant_preference.quant must be a non-empty string when mode is pinned.']],
    [{ quant_preference: { mode: 'fast' } }, [expect.any(String), 'quant_preference.mode must be auto or pinned when present.']],
    [{ quantPreference: 'auto' }, [expect.any(String), 'quantPreference must be an object when present.']],
    [{ inferenceThreads: '4' }, [expect.any(String), 'inferenceThreads must be a number when present.']],
    [{ tray_icon: 'yes' }, [expect.any(String), 'tray_icon must be a boolean when present.']],
    [{ output_dir: 3 }, [expect.any(String), 'output_dir must be a string or null when present.']],
    [{ hotwords: ['a', 1] }, [expect.any(String), 'hotwords must be an array of strings when present.']],
    [{ dictation_shortcut: ['L⌃'] }, [expect.any(String), 'dictation_shortcut must be a shortcut string when present.']],
    [{ language: 5 }, [expect.any(String), 'language must be a string when present.']],
    [{ voice_id_embedder: 2 }, [expect.any(String), 'voice_id_embedder must be a string when present.']],
  ])('%j fails whole', (reply, expected) => expect(failure(reply)).toEqual(expected));
});

describe('writing the record', () => {
  it('is snake_case in the fixed order, the shortcut as text, the appearance flat', () => {
    const wire = preferencesWire(mergePreferences(DEFAULT_PREFERENCES, { wordTimestamps: true, quantPreference: { mode: 'pinned', quant: 'q4' } }));
    expect(Object.keys(wire)).toEqual([
      'version', 'language', 'inference_threads', 'execution_target', 'diarize', 'voice_id_segmenter', 'voice_id_embedder', 'word_timestamps', 'auto_save',
      'launch_at_login', 'tray_icon', 'output_dir', 'dictation_shortcut', 'push_to_talk', 'hotwords', 'quant_preference',
      'history_retention', 'idle_unload', 'theme', 'accent_color', 'density',
    ]);
    expect(wire).toMatchObject({ voice_id_segmenter: 'auto', voice_id_embedder: 'redimnet2', dictation_shortcut: 'LControl+LCommand', word_timestamps: false, quant_preference: { mode: 'pinned', quant: 'q4' }, theme: 'system' });
  });

  it.each([
    [['L⌃', 'R⌥', 'Win', 'F8'], 'LControl+RAlt+Command+F8'],
    [['⌘', 'Space'], 'CommandOrControl+Space'],
  ])('shortcut %j is stored as %s and read back', (tokens, text) => {
    expect(shortcutToString(tokens)).toBe(text);
    expect(shortcutFromString(text)).toEqual(tokens);
  });

  it('a minimal patch holds only what differs, never diarize', () => {
    const next = mergePreferences(DEFAULT_PREFERENCES, { hotwords: ['a'], appearance: { theme: 'dark' }, quantPreference: { mode: 'auto' } });
    expect(minimalPatch(DEFAULT_PREFERENCES, next)).toEqual({ hotwords: ['a'], appearance: { theme: 'dark' } });
    expect(minimalPatch(next, next)).toEqual({});
    expect(minimalPatch(DEFAULT_PREFERENCES, mergePreferences(DEFAULT_PREFERENCES, { voiceIdEmbedder: 'wespeaker' }))).toEqual({ voiceIdEmbedder: 'wespeaker' });
  });
});

describe('capability hints', () => {
  it.each<[string, 'supported' | 'unsupported' | 'unknown', boolean, string[], string[] | null]>([
    ['an empty list on a model without hot words sends none and notes nothing', 'unsupported', true, [], []],
    ['hot words switched off send none, whatever the model', 'unsupported', false, ['Vestral'], []],
    ['a list the model cannot take is dropped with its note', 'unsupported', true, ['Vestral'], null],
    ['a list the model may take is sent', 'unknown', true, ['Vestral'], ['Vestral']],
  ])('a session: %s', (_, support, enabled, words, expected) => {
    expect(sessionHotwords(support, enabled, words)).toEqual(expected);
  });

  it('reads tri-states, the frame sync flag and the thread behaviour', () => {
    const hints = readCapabilities({
      transcription: { phrase_bias: { supported: true }, diarization: { supported: false }, inference_threads: { supported: true, behavior: 'metadata_only', reason: '  ' } },
      realtime: { frame_sync_partials: 'yes', phrase_bias: {} },
    });
    expect(hints).toEqual({
      ...UNKNOWN_HINTS,
      hotwords: 'supported',
      diarization: 'unsupported',
      inferenceThreads: 'supported',
      inferenceThreadsBehavior: 'metadata_only',
    });
    expect(() => readCapabilities([])).toThrow('Capabilities response was not valid JSON.');
  });

  it.each([
    ['supported', 'unsupported', 'supported'],
    ['unknown', 'unsupported', 'unknown'],
    ['unsupported', 'unsupported', 'unsupported'],
  ] as const)('file %s and realtime %s combine to %s', (file, live, combined) =>
    expect(combinedHotwordSupport({ ...UNKNOWN_HINTS, hotwords: file, realtimeHotwords: live })).toBe(combined));
});

// A kernel whose writes can be held and failed one by one.
function scriptedKernel(initial: Preferences = DEFAULT_PREFERENCES) {
  let stored = initial;
  const pending: { record: Preferences; settle: (ok: boolean) => void }[] = [];
  const logs: string[] = [];
  const endpoint = { url: 'http://127.0.0.1:9', token: 't', pid: 1 };
  let known: typeof endpoint | null = endpoint;
  const deps: StoreDeps = {
    knownEndpoint: () => known,
    ensureEndpoint: async () => endpoint,
    read: async () => stored,
    write: (_, record) =>
      new Promise((resolve, reject) =>
        pending.push({
          record,
          settle: (ok) => {
            if (!ok) return reject(new Error('Daemon returned HTTP 500.'));
            stored = record;
            resolve(record);
          },
        }),
      ),
    hints: async () => UNKNOWN_HINTS,
    log: (m) => logs.push(m),
  };
  return { deps, pending, logs, stored: () => stored, forget: () => (known = null) };
}

describe('preferences store', () => {
  // Before the first load the shown record is the defaults: a write merged over them would
  // replace the kernel's settings, also while the kernel is still starting and no endpoint is known.
  it.each([
    ['while a kernel is known', false],
    ['while the kernel is still starting', true],
  ])('refuses a write before the first load %s', async (_, starting) => {
    const k = scriptedKernel({ ...DEFAULT_PREFERENCES, language: 'fr', hotwords: ['Vestral'] });
    if (starting) k.forget();
    const store = new PreferencesStore(k.deps);
    const saved = store.persistPreferencesPatch({ language: 'de' }, { throwOnError: true }).then(
      () => 'written',
      (error: unknown) => (error instanceof Error ? error.message : String(error)),
    );
    await settle();
    // Nothing was sent to the kernel: its settings stay as they were.
    expect(k.pending.map((p) => p.record)).toEqual([]);
    expect(await saved).toBe(NOT_LOADED);
    expect(store.snapshot()).toMatchObject({ preferences: { language: 'auto' }, status: { loaded: false, saving: false, error: NOT_LOADED } });
    expect(k.stored()).toMatchObject({ language: 'fr', hotwords: ['Vestral'] });
  });

  it('two quick patches, the first failing: the second keeps its value, the first reverts, its error shows until the second ends', async () => {
    const k = scriptedKernel();
    const store = new PreferencesStore(k.deps);
    await store.load();
    const first = store.persistPreferencesPatch({ language: 'de' });
    const second = store.persistPreferencesPatch({ inferenceThreads: 8 });
    expect(store.snapshot().preferences).toMatchObject({ language: 'de', inferenceThreads: 8 });
    await settle();
    k.pending[0]!.settle(false);
    await first;
    expect(store.snapshot()).toMatchObject({ preferences: { language: 'auto', inferenceThreads: 8 }, status: { saving: true, error: 'Daemon returned HTTP 500.' } });
    await settle();
    // The second write merges over the confirmed record, not over the failed change.
    expect(k.pending[1]!.record).toMatchObject({ language: 'auto', inferenceThreads: 8 });
    k.pending[1]!.settle(true);
    await second;
    expect(store.snapshot()).toMatchObject({ preferences: { language: 'auto', inferenceThreads: 8 }, status: { saving: false, error: null } });
  });

  it('a load that started before a change drops its result; a shortcut change is logged', async () => {
    const k = scriptedKernel();
    const store = new PreferencesStore(k.deps);
    await store.load();
    const load = store.load();
    const change = store.persistPreferencesPatch({ dictationShortcut: ['F8'] });
    await settle();
    k.pending[0]!.settle(true);
    await Promise.all([load, change]);
    expect(store.snapshot().preferences.dictationShortcut).toEqual(['F8']);
    expect(k.logs).toEqual(['dictation shortcut: preferences saved']);
    // No newer load is left to end the loading the dropped one began.
    expect(store.snapshot().status).toMatchObject({ loading: false, saving: false, loaded: true });
  });

  it('a failed read after the first load is told apart from a failed write', async () => {
    const k = scriptedKernel();
    let readFails = false;
    const store = new PreferencesStore({
      ...k.deps,
      read: async () => {
        if (readFails) throw new Error('Daemon returned HTTP 503.');
        return k.stored();
      },
    });
    await store.load();
    readFails = true;
    await store.load();
    expect(store.snapshot().status).toMatchObject({ loaded: true, error: 'Daemon returned HTTP 503.', errorOnLoad: true });
    const write = store.persistPreferencesPatch({ language: 'de' });
    await settle();
    k.pending[0]!.settle(false);
    await write;
    expect(store.snapshot().status).toMatchObject({ error: 'Daemon returned HTTP 500.', errorOnLoad: false });
  });

  it('without a kernel the hints are unknown and nothing is read', async () => {
    const k = scriptedKernel();
    k.forget();
    const store = new PreferencesStore(k.deps);
    await store.load();
    expect(store.snapshot()).toMatchObject({ capabilities: UNKNOWN_HINTS, status: { loading: true, loaded: false } });
  });
});

describe('capability hints', () => {
  it('are read again when the default model changes, not when the list is only rebuilt', async () => {
    const calls = installFakeShell(() => null);
    const { endpoint, connection } = runningKernel();
    const hintReads = () => calls.filter((c) => c.cmd === 'plugin:http|fetch' && String((c.args.clientConfig as { url: string }).url).endsWith('/v1/capabilities')).length;
    const tiny = (id: string) => ({ id, languageMode: null, languages: [] });
    const { rerender } = renderHook(({ model }) => usePreferences(connection, endpoint, async () => undefined, model), {
      initialProps: { model: null as ReturnType<typeof tiny> | null },
    });
    await act(() => settle());
    expect(hintReads()).toBe(1);
    rerender({ model: tiny('a') });
    await act(() => settle());
    expect(hintReads()).toBe(2);
    rerender({ model: tiny('a') });
    await act(() => settle());
    expect(hintReads()).toBe(2);
    rerender({ model: tiny('b') });
    await act(() => settle());
    expect(hintReads()).toBe(3);
  });
});

// A kernel already running at one endpoint, as the hook's connection sees it.
function runningKernel() {
  const endpoint = { url: 'http://127.0.0.1:9', token: 't', pid: 1 };
  return { endpoint, connection: { currentEndpoint: () => endpoint, ensureDaemonReady: async () => endpoint } as unknown as DaemonConnection };
}

// A kernel over the shell's HTTP facility: every reply is `status` with an empty preferences
// record, except a PUT, which gets `putStatus` a timer tick later.
function kernelOverHttp(putStatus: number, refused?: string) {
  const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
  const methods = new Map<number, string>();
  let next = 10;
  return installFakeShell(async (cmd, args) => {
    if (refused !== undefined && cmd === refused) throw 'refused';
    if (cmd === 'plugin:http|fetch') {
      methods.set(next, (args.clientConfig as { method: string }).method);
      return next++;
    }
    if (cmd === 'plugin:http|fetch_send') {
      const put = methods.get(args.rid as number) === 'PUT';
      if (put) await settle();
      const status = put ? putStatus : 200;
      return { status, statusText: '', url: 'http://127.0.0.1:9/v1/config', headers: [['content-type', 'application/json']], rid: 100 };
    }
    if (cmd === 'plugin:http|fetch_read_body') {
      const channel = Number(String(args.streamChannel).split(':')[1]);
      window.__vestralChannel!(channel, { bytes: b64([...new TextEncoder().encode('{"preferences":{}}'), 0]) });
      window.__vestralChannel!(channel, { bytes: b64([1]) });
    }
    return null;
  });
}

describe('language reconciliation', () => {
  // A failed write brings the old language back; asking again at once would never end.
  it('a write the kernel refuses is not asked again for the same language', async () => {
    const calls = kernelOverHttp(500);
    const { endpoint, connection } = runningKernel();
    const model = { id: 'zh-only', languageMode: 'fixed_monolingual', languages: ['zh'] };
    const { result } = renderHook(() => usePreferences(connection, endpoint, async () => undefined, model));
    for (let i = 0; i < 20; i++) await act(() => settle());
    const puts = calls.filter((c) => c.cmd === 'plugin:http|fetch' && (c.args.clientConfig as { method: string }).method === 'PUT');
    expect(puts.length).toBe(1);
    expect(result.current.preferences.language).toBe('auto');
    expect(result.current.status.error).toContain('500');
  });
});

describe('shell switches', () => {
  it('a tray change the shell refuses leaves the preference and saves nothing', async () => {
    const calls = kernelOverHttp(200, 'desktop_set_tray_icon');
    const { endpoint, connection } = runningKernel();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { result } = renderHook(() => usePreferences(connection, endpoint, async () => undefined, null));
    await act(() => settle());
    expect(result.current.status.loaded).toBe(true);
    const before = calls.length;
    await act(() => result.current.handlePreferencesChange({ ...result.current.preferences, trayIcon: false }));
    expect(result.current.preferences.trayIcon).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('Failed to apply desktop shell preference', 'refused');
    const after = calls.slice(before);
    const requests = after.filter((c) => c.cmd === 'plugin:http|fetch').map((c) => (c.args.clientConfig as { method: string }).method);
    expect(requests).not.toContain('PUT');
    expect(after.filter((c) => c.cmd === 'desktop_set_tray_icon').map((c) => c.args)).toEqual([{ enabled: false }]);
  });

  // Before a record has loaded, the switches show the defaults, not what the user stored: the
  // shell must not be set from them.
  it('a switch flipped or a reset asked before anything loaded leaves the shell alone', async () => {
    const calls = installFakeShell((cmd) => {
      if (cmd === 'plugin:http|fetch') throw 'connection refused';
      return null;
    });
    const { endpoint, connection } = runningKernel();
    const { result } = renderHook(() => usePreferences(connection, endpoint, async () => undefined, null));
    await act(() => settle());
    expect(result.current.status).toMatchObject({ loading: false, loaded: false });
    await act(() => result.current.handlePreferencesChange({ ...result.current.preferences, trayIcon: false }));
    let reset: boolean | undefined;
    await act(async () => {
      reset = await result.current.handleResetPreferences();
    });
    expect(reset).toBe(false);
    expect(calls.filter((c) => c.cmd.startsWith('desktop_set_'))).toEqual([]);
    expect(result.current.status.error).toBe(NOT_LOADED);
  });

  it.each([
    ['the shell and the kernel take the defaults', 200, undefined, true],
    ['the kernel refuses the write', 500, undefined, false],
    ['the shell refuses the tray switch', 200, 'desktop_set_tray_icon', false],
  ])('a reset counts as done only when %s', async (_, putStatus, refused, done) => {
    const calls = kernelOverHttp(putStatus, refused);
    const { endpoint, connection } = runningKernel();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { result } = renderHook(() => usePreferences(connection, endpoint, async () => undefined, null));
    await act(() => settle());
    expect(result.current.status.loaded).toBe(true);
    let outcome: boolean | undefined;
    await act(async () => {
      outcome = await result.current.handleResetPreferences();
    });
    expect(outcome).toBe(done);
    const puts = calls.filter((c) => c.cmd === 'plugin:http|fetch' && (c.args.clientConfig as { method: string }).method === 'PUT');
    expect(puts.length).toBe(refused === undefined ? 1 : 0);
  });
});
