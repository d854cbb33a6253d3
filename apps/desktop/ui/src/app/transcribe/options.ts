import type { TextKey } from '../../shared/i18n';
// The options a local file run sends with transcribe_file_local, and the notices they raise.
import { STREAMING_MODEL } from '../models/browse';
import type { ModelListEntry } from '../models/modelList';
import { normalizeHotwords } from '../preferences/record';
import type { RetryableOptions } from './attempts';

export type Capability = 'unknown' | 'supported' | 'unsupported';
export type TimelinePrecision = 'auto' | 'always' | 'off';

export interface LocalTranscribeFileOptions extends RetryableOptions {
  grantId: string;
  model: string;
  responseFormat: 'verbose_json';
  inferenceThreads?: number;
  executionTarget?: string;
  timelinePrecision: TimelinePrecision;
  language?: string;
  transcriptionId: string;
}

export interface RunSettings {
  grantId: string;
  model: string;
  remote: boolean;
  inferenceThreads?: number;
  executionTarget?: string;
  timelinePrecision: TimelinePrecision;
  language?: string;
  hotWordsEnabled: boolean;
  hotWords: string[];
  hotWordCapability: Capability;
  voiceId: boolean;
  wordTimestamps: boolean;
  wordTimestampCapability: Capability;
  transcriptionId: string;
}

// Keys in the order the application reads them.
export function buildTranscribeOptions(settings: RunSettings): { options: LocalTranscribeFileOptions; notices: TextKey[] } {
  const notices: TextKey[] = [];
  const hotWords = settings.hotWordsEnabled ? normalizeHotwords(settings.hotWords) : [];
  const sendHotWords = hotWords.length > 0 && settings.hotWordCapability !== 'unsupported';
  if (hotWords.length > 0 && !sendHotWords) notices.push('transcribe.notice.hotwordsUnsupported');
  if (settings.wordTimestamps && settings.wordTimestampCapability === 'unsupported') notices.push('transcribe.notice.timestampsUnsupported');
  const local = !settings.remote;
  const options: LocalTranscribeFileOptions = {
    grantId: settings.grantId,
    model: settings.model,
    responseFormat: 'verbose_json',
    ...(local && settings.inferenceThreads !== undefined ? { inferenceThreads: settings.inferenceThreads } : {}),
    ...(local && settings.executionTarget !== undefined ? { executionTarget: settings.executionTarget } : {}),
    timelinePrecision: settings.timelinePrecision,
    ...(settings.language !== undefined ? { language: settings.language } : {}),
    ...(sendHotWords ? { phraseBias: { phrases: hotWords } } : {}),
    diarize: settings.voiceId || settings.remote,
    ...(settings.wordTimestamps ? { timestampGranularities: ['word'] } : {}),
    transcriptionId: settings.transcriptionId,
  };
  return { options, notices };
}

// The name to show when the default model is the one whose default follows dictation, so that
// files run on the dictation model; null otherwise.
export function followsDictation(model: Pick<ModelListEntry, 'id' | 'name'> | null): string | null {
  if (model?.id !== STREAMING_MODEL) return null;
  return model.name.trim() || model.id;
}
