// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DaemonClientError } from '../../src/shared/kernel/daemonClient';
import type { DefaultModelInfo } from '../../src/shared/kernel/models';
import type { HistoryDetail } from '../../src/app/history/entries';
import { runLocalFile, runRemoteFile, StaleRun, TextKeyError, type RunDeps, type RunRequest } from '../../src/app/transcribe/runFile';
import type { LocalTranscribeFileOptions } from '../../src/app/transcribe/options';

const PACK = {
  modelId: 'tiny', displayName: 'Tiny', quant: 'q8', suffix: '', pull: 'tiny:q8', filename: '', path: '', url: '', hfRevision: '', sha256: '',
  sizeBytes: 1, installedAtUnixSeconds: 1, source: null,
};
const INSTALLED: DefaultModelInfo = { defaultModel: 'tiny', defaultPull: 'tiny:q8', pack: PACK, status: 'installed', activation: 'committed' };
const BODY = JSON.stringify({ text: 'hello there', segments: [{ start: 0, end: 1.5, text: 'hello there' }] });

const REQUEST: RunRequest = {
  grantId: 'g1',
  sourcePath: '/media/talk.wav',
  timelinePrecision: 'off',
  hotWordsEnabled: true,
  hotWords: ['Vestral'],
  hotWordCapability: 'unknown',
  voiceId: false,
  wordTimestamps: true,
  wordTimestampCapability: 'unknown',
  transcriptionId: 'run-1',
  autoSave: false,
  outputDirectory: null,
  exportFormat: 'Text',
};

const t = (key: string, vars?: Record<string, string | number>) => (vars ? `${key} ${JSON.stringify(vars)}` : key);

function deps(overrides: Partial<RunDeps> & { replies?: (options: LocalTranscribeFileOptions) => unknown } = {}) {
  const sent: LocalTranscribeFileOptions[] = [];
  const written: string[] = [];
  const d: RunDeps = {
    requireKernel: async () => 'http://127.0.0.1:1',
    reviveKernel: async () => 'http://127.0.0.1:2',
    defaultModel: async () => INSTALLED,
    transcribe: async (options) => {
      sent.push(options);
      const reply = overrides.replies?.(options);
      if (reply instanceof Error) throw reply;
      return (reply as Awaited<ReturnType<RunDeps['transcribe']>>) ?? { status: 200, body: BODY, historyId: 'h1', etag: 'W/"3"' };
    },
    historyDetail: async () => {
      throw new Error('no history');
    },
    writer: {
      writeNewTextFile: async (path) => {
        if (written.includes(path) || path.endsWith('talk.txt')) throw new Error('File exists (os error 17)');
        written.push(path);
      },
    },
    ...overrides,
  };
  return { d, sent, written };
}

const hooks = (log: string[] = []) => ({ onKernel: (base: string) => log.push(`kernel ${base}`), onSent: () => log.push('sent'), current: () => true });

describe('a local file run', () => {
  it('sends the default model with the options and reads the reply as the result', async () => {
    const log: string[] = [];
    const { d, sent } = deps();
    const out = await runLocalFile(d, REQUEST, hooks(log), t);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ grantId: 'g1', model: 'tiny:q8', responseFormat: 'verbose_json', phraseBias: { phrases: ['Vestral'] }, diarize: false, timestampGranularities: ['word'], transcriptionId: 'run-1' });
    expect(log).toEqual(['kernel http://127.0.0.1:1', 'sent']);
    expect(out.result).toMatchObject({ historyId: 'h1', historyRevision: '3', rawText: BODY });
    expect(out.transcript.text).toBe('hello there');
    expect(out.notices).toEqual([]);
  });

  it('retries without the refused features and names them once per retry', async () => {
    const { d, sent } = deps({
      replies: (o) =>
        o.phraseBias
          ? { status: 400, body: JSON.stringify({ error: { message: 'Phrase bias / hotword boosting is not supported by this model' } }) }
          : o.timestampGranularities
            ? { status: 400, body: 'unsupported timestamp granularity: word' }
            : undefined,
    });
    const out = await runLocalFile(d, REQUEST, hooks(), t);
    expect(sent.map((o) => [o.phraseBias !== undefined, o.timestampGranularities !== undefined])).toEqual([
      [true, true],
      [false, true],
      [false, false],
    ]);
    expect(out.notices).toEqual([
      { key: 'transcribe.notice.daemonRejected', vars: { features: 'transcribe.feature.hotwords' } },
      { key: 'transcribe.notice.daemonRejected', vars: { features: 'transcribe.feature.wordTimestamps' } },
    ]);
  });

  it.each([
    ['the native family text', "Phrase bias / hotword boosting is not supported by the 'mimo-asr' native model family (no hot-word path)."],
    ['the registry text', "phrase bias / hotword boosting is unsupported for adapter 'ggml-family-mimo-asr-runtime-v1' (family 'mimo-asr')"],
  ])('a hot-word refusal in %s is retried without them and succeeds with the notice', async (_name, message) => {
    const { d, sent } = deps({ replies: (o) => (o.phraseBias ? { status: 400, body: JSON.stringify({ error: { message } }) } : undefined) });
    const out = await runLocalFile(d, REQUEST, hooks(), t);
    expect(sent.map((o) => o.phraseBias !== undefined)).toEqual([true, false]);
    expect(out.transcript.text).toBe('hello there');
    expect(out.notices).toEqual([{ key: 'transcribe.notice.daemonRejected', vars: { features: 'transcribe.feature.hotwords' } }]);
  });

  it.each([
    ['a refusal naming only diarization', { status: 400, body: 'diarization is experimental' }, 'Daemon returned HTTP 400.', false],
    ['a server error', { status: 500, body: '' }, 'Daemon returned HTTP 500.', false],
    ['a failed invoke', new Error('connection refused'), 'Could not reach the Vestral daemon.', true],
  ])('ends on %s after one attempt', async (_name, reply, message, connectionLayer) => {
    const { d, sent } = deps({ replies: () => reply });
    const failure = await runLocalFile(d, REQUEST, hooks(), t).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(DaemonClientError);
    expect(failure).toMatchObject({ message, connectionLayer });
    expect(sent).toHaveLength(1);
  });

  it('keeps the attempt id of a refused reply', async () => {
    const { d } = deps({ replies: () => ({ status: 503, body: 'busy', attemptId: 'a-7' }) });
    await expect(runLocalFile(d, REQUEST, hooks(), t)).rejects.toMatchObject({ requestAttemptId: 'a-7' });
  });

  it.each([
    ['not installed', { ...INSTALLED, pack: null, status: 'not_installed' as const }, 'transcribe.noDefaultModelMissing', { model: 'tiny' }],
    ['unset', { ...INSTALLED, pack: null, defaultModel: null, status: 'unset' as const }, 'transcribe.noDefaultModelUnset', undefined],
  ])('fails with the default model %s before sending anything', async (_name, info, key, vars) => {
    const { d, sent } = deps({ defaultModel: async () => info });
    const failure = (await runLocalFile(d, REQUEST, hooks(), t).catch((e: unknown) => e)) as TextKeyError;
    expect(failure).toBeInstanceOf(TextKeyError);
    expect([failure.key, failure.vars]).toEqual([key, vars]);
    expect(sent).toEqual([]);
  });

  it('revives the kernel once when the default model cannot be reached and runs on the new one', async () => {
    const asked: string[] = [];
    const log: string[] = [];
    const { d } = deps({
      defaultModel: async (base) => {
        asked.push(base);
        if (base.endsWith(':1')) throw DaemonClientError.connection('connection refused');
        return INSTALLED;
      },
    });
    await runLocalFile(d, REQUEST, hooks(log), t);
    expect(asked).toEqual(['http://127.0.0.1:1', 'http://127.0.0.1:2']);
    expect(log[0]).toBe('kernel http://127.0.0.1:2');
  });

  it('stops quietly once the run is no longer current', async () => {
    const { d, sent } = deps();
    await expect(runLocalFile(d, REQUEST, { ...hooks(), current: () => false }, t)).rejects.toBeInstanceOf(StaleRun);
    expect(sent).toEqual([]);
  });
});

// A cancel while an attempt is out: its refusal, which would have the features dropped or the
// speakers left out, sends no second upload, which the kernel would run as a new job to the end.
describe('a run canceled while its attempt was refused', () => {
  const refusal = (message: string) => ({ status: 400, body: JSON.stringify({ error: { message } }) });
  it.each([
    ['local, hot words refused', false, refusal('Phrase bias / hotword boosting is not supported by this model')],
    ['remote, speakers refused', true, refusal('diarization is not supported by the loaded model')],
  ])('%s: no retry is sent', async (_name, remote, reply) => {
    let current = true;
    const sent: LocalTranscribeFileOptions[] = [];
    const refuseAfterCancel = async (options: LocalTranscribeFileOptions) => {
      sent.push(options);
      current = false;
      return reply;
    };
    const runHooks = { ...hooks(), current: () => current };
    const run = remote
      ? runRemoteFile(
          { servedModel: async () => 'served', serverFingerprint: () => 'fp', transcribe: refuseAfterCancel, storeHistory: async () => ({}) },
          deps().d,
          REQUEST,
          runHooks,
          t,
        )
      : runLocalFile(deps({ transcribe: refuseAfterCancel }).d, REQUEST, runHooks, t);
    await expect(run).rejects.toBeInstanceOf(StaleRun);
    expect(sent).toHaveLength(1);
  });
});

describe('the stored entry after a run', () => {
  const detail = (over: Partial<HistoryDetail>): HistoryDetail => ({
    id: 'h1', kind: 'file', model: 'tiny', createdAt: '2026-01-01T00:00:00Z', sourceName: 'talk.wav', preview: '', formats: [], durationMs: null, storage: 'daemon',
    transcript: { responseFormat: 'verbose_json', rawText: JSON.stringify({ text: 'stored text' }), previewText: '', contentType: '' },
    segments: [], subtitleCues: [], timelineQuality: null, ...over,
  });
  const cue = { start: 0, end: 2, text: 'stored text', startTiming: 'explicit' as const, endTiming: 'explicit' as const };

  it.each([
    ['rows replace the reply and the revision is taken', detail({ revision: 5, subtitleCues: [cue], timelineQuality: 'forced_aligned' }), 'stored text', '5', 1],
    ['no rows keep the reply but take the revision', detail({ revision: 0 }), 'hello there', '0', 0],
    ['a failed read keeps everything', null, 'hello there', '3', 0],
  ])('%s', async (_name, stored, text, revision, cues) => {
    const { d } = deps({
      historyDetail: async () => {
        if (stored === null) throw new Error('gone');
        return stored;
      },
    });
    const out = await runLocalFile(d, REQUEST, hooks(), t);
    expect([out.transcript.text, out.result.historyRevision, out.transcript.subtitleCues.length]).toEqual([text, revision, cues]);
  });
});

describe('auto-save after a run', () => {
  it('writes beside the source under the next free name and says where', async () => {
    const { d, written } = deps();
    const out = await runLocalFile(d, { ...REQUEST, autoSave: true }, hooks(), t);
    expect(written).toEqual(['/media/talk (2).txt']);
    expect(out.notices).toEqual([{ key: 'transcribe.autoSaved', vars: { path: '/media/talk (2).txt' } }]);
  });

  it('turns a refused write into a notice and still succeeds', async () => {
    const { d } = deps({
      writer: {
        writeNewTextFile: async () => {
          throw new Error('path not allowed');
        },
      },
    });
    const out = await runLocalFile(d, { ...REQUEST, autoSave: true }, hooks(), t);
    expect(out.notices).toEqual([{ text: 'export.autoSaveFailed' }]);
    expect(out.transcript.text).toBe('hello there');
  });
});

describe('a file run on the paired server', () => {
  const hooks = { onKernel: () => undefined, onSent: () => undefined, current: () => true };
  const remote = (store: () => Promise<unknown>, reply: (options: LocalTranscribeFileOptions) => { status: number; body: string } = () => ({ status: 200, body: BODY })) => {
    const sent: [LocalTranscribeFileOptions, string | null][] = [];
    const kept: unknown[] = [];
    return {
      sent,
      kept,
      deps: {
        servedModel: async () => 'served-whisper',
        serverFingerprint: () => 'fp-1',
        transcribe: async (options: LocalTranscribeFileOptions, fingerprint: string | null) => (sent.push([options, fingerprint]), reply(options)),
        storeHistory: async (request: unknown) => (kept.push(request), store()),
      },
    };
  };

  it('asks the served model, pins the server and keeps the transcript in the local history', async () => {
    const r = remote(async () => ({ id: 'local-7', revision: 2 }));
    const outcome = await runRemoteFile(r.deps, deps().d, { ...REQUEST, inferenceThreads: 4 }, hooks, t);
    const [options, fingerprint] = r.sent[0]!;
    expect(fingerprint).toBe('fp-1');
    expect(options).toMatchObject({ grantId: 'g1', model: 'served-whisper', diarize: true });
    expect(options).not.toHaveProperty('inferenceThreads');
    expect(r.kept).toEqual([{ grantId: 'g1', model: 'served-whisper', transcriptJson: BODY }]);
    expect(outcome.result).toMatchObject({ historyId: 'local-7', historyRevision: '2', remoteServerFingerprint: 'fp-1' });
    expect(outcome.transcript.text).toBe('hello there');
  });

  // The server's model may not separate speakers: the run goes on without them, unless Voice ID asked.
  it.each([
    [false, [true, false], 'ok'],
    [true, [true], 'refused'],
  ])('with Voice ID %s, a server refusing speakers is asked with diarize %j', async (voiceId, asked, end) => {
    const refusal = { status: 400, body: JSON.stringify({ error: { message: 'diarization is not supported by the loaded model' } }) };
    const r = remote(async () => ({ id: 'local-8', revision: 1 }), (options) => (options.diarize ? refusal : { status: 200, body: BODY }));
    const run = runRemoteFile(r.deps, deps().d, { ...REQUEST, voiceId }, hooks, t);
    await (end === 'ok' ? expect(run).resolves.toMatchObject({ transcript: { text: 'hello there' } }) : expect(run).rejects.toThrow('Daemon returned HTTP 400.'));
    expect(r.sent.map(([o]) => o.diarize)).toEqual(asked);
  });

  it('a history that refuses the transcript only adds a notice in our words', async () => {
    const r = remote(() => Promise.reject({ message: 'Remote transcript exceeds the local history size limit.' }));
    const outcome = await runRemoteFile(r.deps, deps().d, REQUEST, hooks, t);
    expect(outcome.notices).toContainEqual({ key: 'transcribe.notice.historyNotSaved' });
    expect(outcome.notices.filter((n) => 'text' in n)).toEqual([]);
    expect(outcome.result.historyId).toBeUndefined();
  });

});
