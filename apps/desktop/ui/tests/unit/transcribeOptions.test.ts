// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildTranscribeOptions, type RunSettings } from '../../src/app/transcribe/options';
import { normalizeHotwords } from '../../src/app/preferences/record';

const base: RunSettings = {
  grantId: 'g1',
  model: 'whisper-tiny',
  remote: false,
  inferenceThreads: 4,
  executionTarget: 'cpu',
  timelinePrecision: 'auto',
  hotWordsEnabled: true,
  hotWords: [],
  hotWordCapability: 'unknown',
  voiceId: false,
  wordTimestamps: false,
  wordTimestampCapability: 'unknown',
  transcriptionId: 't1',
};

describe('run options', () => {
  it('sends the keys in order, with diarization always said', () => {
    const { options, notices } = buildTranscribeOptions({ ...base, language: 'en', hotWords: ['Vestral'], wordTimestamps: true });
    expect(JSON.stringify(options)).toBe(
      '{"grantId":"g1","model":"whisper-tiny","responseFormat":"verbose_json","inferenceThreads":4,"executionTarget":"cpu",' +
        '"timelinePrecision":"auto","language":"en","phraseBias":{"phrases":["Vestral"]},"diarize":false,' +
        '"timestampGranularities":["word"],"transcriptionId":"t1"}',
    );
    expect(notices).toEqual([]);
  });

  it.each<[string, Partial<RunSettings>, Record<string, unknown>, string[]]>([
    ['remote runs send no threads or target and diarize', { remote: true }, { diarize: true, inferenceThreads: undefined, executionTarget: undefined }, []],
    ['Voice ID diarizes', { voiceId: true }, { diarize: true }, []],
    ['unsupported hot words are left out with a notice', { hotWords: ['a'], hotWordCapability: 'unsupported' }, { phraseBias: undefined }, ['transcribe.notice.hotwordsUnsupported']],
    ['hot words switched off are not sent', { hotWords: ['a'], hotWordsEnabled: false }, { phraseBias: undefined }, []],
    ['unsupported word times get a notice', { wordTimestamps: true, wordTimestampCapability: 'unsupported' }, { timestampGranularities: ['word'] }, ['transcribe.notice.timestampsUnsupported']],
  ])('%s', (_name, settings, fields, notices) => {
    const built = buildTranscribeOptions({ ...base, ...settings });
    expect(built.options).toMatchObject(Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined)));
    for (const [key, value] of Object.entries(fields)) if (value === undefined) expect(key in built.options).toBe(false);
    expect(built.notices).toEqual(notices);
  });

  it('normalises hot words: trimmed, no blanks, repeats ignoring case keep the first spelling', () => {
    expect(normalizeHotwords([' Vestral ', '', '  ', 'vestral', 'GGML', 'ggml', 'Whisper'])).toEqual(['Vestral', 'GGML', 'Whisper']);
  });
});
