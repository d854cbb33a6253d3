import { DaemonClientError, ensureRelayedReplyOk, errorText, explainFailure, invoke } from '../../shared';
import { isObject } from '../../shared/isObject';
import { HistoryClient } from '../history/client';
import { hasPreciseTimeline, readTranscriptBody, refinementJson, type ParsedTranscript } from '../transcript';

// A finished transcript sent back with its source file for the engine to align its words; only
// a reply that does carry a precise timeline is kept, and stored over the history revision.

export interface RefinementRequest {
  sourceGrantId: string;
  transcript: ParsedTranscript;
  language?: string;
  // Present when the refined transcript should replace the saved history revision.
  history?: { id: string; revision: string; baseUrl: string };
}

export interface Refined {
  body: string;
  transcript: ParsedTranscript;
  revision?: string;
}

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export async function refineTimeline(request: RefinementRequest, run: Invoke = invoke): Promise<Refined> {
  let reply: unknown;
  try {
    reply = await run('precise_timeline_local', {
      options: { grantId: request.sourceGrantId, transcriptJson: refinementJson(request.transcript, request.language), language: request.language, wordTimestamps: true },
    });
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
  const history = request.history;
  if (!history) return { body: reply.body, transcript };
  const revision = /^\d+$/.test(history.revision.replaceAll('"', '')) ? history.revision.replaceAll('"', '') : null;
  if (revision === null) return { body: reply.body, transcript };
  const stored = await new HistoryClient(history.baseUrl).replaceTranscript(history.id, reply.body, revision);
  return { body: reply.body, transcript, revision: stored ?? revision };
}
