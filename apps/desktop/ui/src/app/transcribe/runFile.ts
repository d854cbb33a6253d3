import type { TextKey, Translate } from '../../shared/i18n';
// One local file run from the kernel's default model to the parsed transcript: the options,
// up to four attempts, the reply read as a transcript, the history entry's rows and auto-save.
import { errorText } from '../../shared/errors';
import { isObject } from '../../shared/isObject';
import { logUiError } from '../../shared/log';
import type { TextVars } from '../../shared/i18n/translate';
import { DaemonClientError, daemonErrorDetail, explainFailure } from '../../shared/kernel/daemonClient';
import { modelToRun, noModelReason, type DefaultModelInfo } from '../../shared/kernel/models';
import type { HistoryDetail } from '../history/entries';
import { autoSaveTranscript, type CreateNewWriter } from '../transcript/save';
import { buildExportRecord } from '../transcript/exportContent';
import type { ExportFormat, ParsedTranscript, TranscriptResult } from '../transcript/model';
import { readTranscriptBody, wrapReply, type KernelReply } from '../transcript/parse';
import { runWithRetries, type DroppedFeature } from './attempts';
import { buildTranscribeOptions, type LocalTranscribeFileOptions, type RunSettings } from './options';

// A failure the page shows with its own title and detail texts.
export class TextKeyError extends Error {
  constructor(
    readonly key: TextKey,
    readonly detailKey: TextKey,
    readonly vars?: TextVars,
  ) {
    super(key);
  }
}

interface ShellReply {
  status: number;
  contentType?: string | null;
  body: string;
  historyId?: string | null;
  etag?: string | null;
  attemptId?: string | null;
}

export interface RemoteRunDeps {
  // The model the paired server runs, and the fingerprint its replies must come from.
  servedModel: () => Promise<string>;
  serverFingerprint: () => string | null;
  transcribe: (options: LocalTranscribeFileOptions, expectedServerFingerprint: string | null) => Promise<ShellReply>;
  // Keeps the server's transcript in this device's history: {id, revision}.
  storeHistory: (request: { grantId: string; model: string; transcriptJson: string }) => Promise<unknown>;
}

export interface RunDeps {
  remote?: RemoteRunDeps;
  requireKernel: () => Promise<string>;
  reviveKernel: () => Promise<string>;
  defaultModel: (base: string) => Promise<DefaultModelInfo>;
  transcribe: (options: LocalTranscribeFileOptions) => Promise<ShellReply>;
  historyDetail: (base: string, id: string) => Promise<HistoryDetail>;
  writer: CreateNewWriter;
}

export interface RunRequest extends Omit<RunSettings, 'model' | 'remote'> {
  sourcePath: string;
  autoSave: boolean;
  outputDirectory: string | null;
  exportFormat: ExportFormat;
}

export interface RunHooks {
  // The kernel URL and the model, once known: polling starts from here.
  onKernel: (base: string) => void;
  onSent: () => void;
  // False once a newer run, a cancel or a reset took over.
  current: () => boolean;
}

export type Notice = { key: TextKey; vars?: TextVars } | { text: string };

export interface RunOutcome {
  result: TranscriptResult;
  transcript: ParsedTranscript;
  model: string;
  notices: Notice[];
}

export class StaleRun extends Error {}

// A connection-layer failure revives the kernel once and asks the new one.
async function readDefaultModel(deps: RunDeps): Promise<{ base: string; info: DefaultModelInfo }> {
  const base = await deps.requireKernel();
  try {
    return { base, info: await deps.defaultModel(base) };
  } catch (error) {
    if (!(error instanceof DaemonClientError) || !error.connectionLayer) throw error;
    const revived = await deps.reviveKernel();
    return { base: revived, info: await deps.defaultModel(revived) };
  }
}

async function sendOnce(transcribe: () => Promise<ShellReply>, options: LocalTranscribeFileOptions): Promise<KernelReply> {
  let reply: ShellReply;
  try {
    reply = await transcribe();
  } catch (error) {
    throw DaemonClientError.connection(explainFailure(errorText(error)));
  }
  if (reply.status < 200 || reply.status > 299) {
    const failure = new DaemonClientError(`Daemon returned HTTP ${reply.status}.`, daemonErrorDetail(reply.status, reply.body));
    if (reply.attemptId) failure.requestAttemptId = reply.attemptId;
    throw failure;
  }
  return {
    body: reply.body,
    responseFormat: options.responseFormat,
    contentType: reply.contentType ?? null,
    historyId: reply.historyId ?? null,
    entityTag: reply.etag ?? null,
    attemptId: reply.attemptId ?? null,
  };
}

type Send = (options: LocalTranscribeFileOptions) => Promise<KernelReply>;

// Every upload of a run, retries included. None is sent once the run is no longer current: a
// retry after a cancel would be a new run to the kernel, which the cancel does not reach.
function uploads(hooks: RunHooks, send: Send): Send {
  return (options) => {
    if (!hooks.current()) throw new StaleRun();
    hooks.onSent();
    return send(options);
  };
}

const FEATURE_KEYS: Record<DroppedFeature, TextKey> = {
  hotwords: 'transcribe.feature.hotwords',
  wordTimestamps: 'transcribe.feature.wordTimestamps',
};

// The stored entry's rows replace the reply's when it has any; its revision becomes the result's.
async function withHistoryRows(deps: RunDeps, base: string, result: TranscriptResult, parsed: ParsedTranscript) {
  if (result.historyId === undefined) return { result, parsed };
  try {
    const detail = await deps.historyDetail(base, result.historyId);
    const next = { ...result };
    if (detail.revision !== undefined && Number.isInteger(detail.revision) && detail.revision >= 0) next.historyRevision = String(detail.revision);
    if (detail.segments.length === 0 && detail.subtitleCues.length === 0) return { result: next, parsed };
    const stored = detail.transcript ? readTranscriptBody(detail.transcript.rawText).text : '';
    return {
      result: next,
      parsed: {
        ...parsed,
        text: stored || parsed.text,
        segments: detail.segments,
        subtitleCues: detail.subtitleCues,
        timelineQuality: detail.timelineQuality,
      },
    };
  } catch {
    return { result, parsed };
  }
}

export async function runLocalFile(deps: RunDeps, request: RunRequest, hooks: RunHooks, translate: Translate): Promise<RunOutcome> {
  const guard = <T>(value: T): T => {
    if (!hooks.current()) throw new StaleRun();
    return value;
  };
  const { base, info } = guard(await readDefaultModel(deps));
  const model = modelToRun(info);
  if (model === '') {
    const missing = noModelReason(info);
    throw missing.reason === 'not_installed'
      ? new TextKeyError('transcribe.noDefaultModelMissing', 'transcribe.noDefaultModelMissingDetail', { model: missing.model })
      : new TextKeyError('transcribe.noDefaultModelUnset', 'transcribe.noDefaultModelUnsetDetail');
  }
  hooks.onKernel(base);
  const built = buildTranscribeOptions({ ...request, model, remote: false });
  const notices: Notice[] = built.notices.map((key) => ({ key }));
  const send = uploads(hooks, (options) => sendOnce(() => deps.transcribe(options), options));
  const reply = guard(await sendWithRetries(built.options, send, notices, translate));
  const { result, parsed } = guard(await withHistoryRows(deps, base, wrapReply(reply), readTranscriptBody(reply.body)));
  guard(await saveIfAsked(deps, request, result, parsed, notices, translate));
  return { result, transcript: parsed, model, notices };
}

// A remote run asks its server to separate speakers where it can; a server whose model cannot is
// asked again without, unless the user asked for Voice ID.
const SPEAKERS_UNSUPPORTED = 'diarization is not supported';
async function withOptionalSpeakers(options: LocalTranscribeFileOptions, send: Send, optional: boolean) {
  try {
    return await send(options);
  } catch (error) {
    const refused = error instanceof DaemonClientError && error.diagnostic.toLowerCase().includes(SPEAKERS_UNSUPPORTED);
    if (!optional || !options.diarize || !refused) throw error;
    return send({ ...options, diarize: false });
  }
}

// The same run on the paired server; its transcript is then kept in this device's history.
export async function runRemoteFile(remote: RemoteRunDeps, deps: RunDeps, request: RunRequest, hooks: RunHooks, translate: Translate): Promise<RunOutcome> {
  const guard = <T>(value: T): T => {
    if (!hooks.current()) throw new StaleRun();
    return value;
  };
  const model = guard(await remote.servedModel());
  const built = buildTranscribeOptions({ ...request, model, remote: true });
  const notices: Notice[] = built.notices.map((key) => ({ key }));
  const fingerprint = remote.serverFingerprint();
  const sendRemote = uploads(hooks, (options) => sendOnce(() => remote.transcribe(options, fingerprint), options));
  const reply = guard(await sendWithRetries(built.options, (options) => withOptionalSpeakers(options, sendRemote, !request.voiceId), notices, translate));
  const result = wrapReply(reply);
  // Refining this transcript later goes to the server that made it.
  result.remoteServerFingerprint = fingerprint ?? '';
  try {
    const stored = await remote.storeHistory({ grantId: request.grantId, model, transcriptJson: reply.body });
    if (isObject(stored) && typeof stored.id === 'string') result.historyId = stored.id;
    if (isObject(stored) && typeof stored.revision === 'number' && Number.isSafeInteger(stored.revision) && stored.revision >= 0) result.historyRevision = String(stored.revision);
  } catch (error) {
    logUiError({ source: 'transcribe.remote_history', message: 'transcribe.notice.historyNotSaved', diagnostic: errorText(error) });
    notices.push({ key: 'transcribe.notice.historyNotSaved' });
  }
  guard(result);
  const parsed = readTranscriptBody(reply.body);
  guard(await saveIfAsked(deps, request, result, parsed, notices, translate));
  return { result, transcript: parsed, model, notices };
}

// Up to four attempts, each dropping the features the kernel refused, with a notice naming them.
function sendWithRetries(options: LocalTranscribeFileOptions, send: Send, notices: Notice[], translate: Translate) {
  return runWithRetries(
    options,
    send,
    (error) => (error instanceof DaemonClientError ? error.diagnostic : errorText(error)),
    (dropped) => notices.push({ key: 'transcribe.notice.daemonRejected', vars: { features: dropped.map((f) => translate(FEATURE_KEYS[f])).join(', ') } }),
  );
}

async function saveIfAsked(deps: RunDeps, request: RunRequest, result: TranscriptResult, parsed: ParsedTranscript, notices: Notice[], translate: Translate) {
  if (!request.autoSave) return;
  const saved = await autoSaveTranscript(buildExportRecord(parsed, result, request.exportFormat), request.sourcePath, request.outputDirectory, deps.writer, translate);
  if (saved.state === 'saved') notices.push({ key: 'transcribe.autoSaved', vars: { path: saved.outputPath ?? '' } });
  else {
    logUiError({ source: 'transcribe', message: saved.detail, diagnostic: saved.diagnostic });
    notices.push({ text: saved.detail });
  }
}
