import { DaemonClientError, ensureRelayedReplyOk, errorText, explainFailure, invoke } from '../../shared';
import { isObject } from '../../shared/isObject';
import { HistoryClient } from '../history/client';
import { hasPreciseTimeline, readTranscriptBody, refinementJson, type ParsedTranscript } from '../transcript';

// A finished transcript sent back with its source file for the engine to align its words; only
// a reply that does carry a precise timeline is kept, and stored over the history revision.
// A transcript made on the paired server is refined there and kept in this device's history.

export interface RefinementRequest {
  sourceGrantId: string;
  transcript: ParsedTranscript;
  language?: string;
  // Present when the refined transcript should replace the saved history revision; a local
  // transcript's history is the kernel's at `baseUrl`.
  history?: { id: string; revision: string; baseUrl?: string };
  // The server that made the transcript, for one made on a paired server.
  remoteServerFingerprint?: string;
}

export interface Refined {
  body: string;
  transcript: ParsedTranscript;
  revision?: string;
  remoteServerFingerprint?: string;
}

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export async function refineTimeline(request: RefinementRequest, run: Invoke = invoke): Promise<Refined> {
  const remote = request.remoteServerFingerprint;
  const options = { grantId: request.sourceGrantId, transcriptJson: refinementJson(request.transcript, request.language), language: request.language, wordTimestamps: true };
  let reply: unknown;
  try {
    reply =
      remote === undefined
        ? await run('precise_timeline_local', { options })
        : await run('remote_compute_precise_timeline', { options: { ...options, expectedServerFingerprint: remote } });
  } catch (error) {
    throw DaemonClientError.connection(explainFailure(errorText(error)));
  }
  if (!isObject(reply) || typeof reply.status !== 'number' || typeof reply.body !== 'string') {
    throw new DaemonClientError('Timeline refinement is unavailable.', `Expected a kernel reply, got: ${JSON.stringify(reply)}`);
  }
  ensureRelayedReplyOk(reply.status, reply.body);
  const transcript = readTranscriptBody(reply.body);
  if (!hasPreciseTimeline(transcript)) {
    throw new DaemonClientError('Timeline refinement is unavailable.', 'Refinement did not return a usable precise timeline; the saved source was not changed.');
  }
  const refined: Refined = { body: reply.body, transcript, ...(remote !== undefined ? { remoteServerFingerprint: remote } : {}) };
  const history = request.history;
  if (!history) return refined;
  const revision = /^\d+$/.test(history.revision.replaceAll('"', '')) ? history.revision.replaceAll('"', '') : null;
  if (revision === null) return refined;
  const stored = remote === undefined ? await replaceOnKernel(history, reply.body, revision) : await replaceHere(run, history.id, reply.body, revision);
  return { ...refined, revision: stored ?? revision };
}

async function replaceOnKernel(history: { id: string; baseUrl?: string }, body: string, revision: string) {
  if (!history.baseUrl) throw new DaemonClientError('History endpoint is unavailable.', 'A managed daemon endpoint is required to persist the refined timeline.');
  return new HistoryClient(history.baseUrl).replaceTranscript(history.id, body, revision);
}

// This device's history answers the entry it stored, with its new revision.
async function replaceHere(run: Invoke, id: string, body: string, revision: string) {
  const entry = await run('remote_transcript_history_replace', { request: { id, revision: Number(revision), transcriptJson: body } });
  return isObject(entry) && typeof entry.revision === 'number' && Number.isSafeInteger(entry.revision) && entry.revision >= 0 ? String(entry.revision) : undefined;
}
