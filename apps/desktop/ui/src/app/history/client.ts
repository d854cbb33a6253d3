// The kernel's history over its loopback interface: list, detail, speaker assignments with one
// retry on a revision conflict, and transcript replacement.
import {
  DaemonClientError,
  daemonErrorDetail,
  daemonGetJson,
  daemonRequest,
  ensureDaemonResponseOk,
  type FetchLike,
  localDaemonUrl,
} from '../../shared/kernel/daemonClient';
import { shellFetch } from '../../shared/bridge';
import { trimWhiteSpace } from '../../shared/shownText';
import { revisionFromEntityTag } from '../transcript/parse';
import { type HistoryDetail, type HistoryPage, ifMatch, readHistoryDetail, readHistoryList } from './entries';
import { isObject } from '../../shared/isObject';

export interface ListQuery {
  search?: string;
  kind?: 'file' | 'live';
  limit?: number;
  offset?: number;
}

const entryPath = (id: string) => `/v1/history/${encodeURIComponent(id)}`;

export function historyListPath(query: ListQuery): string {
  const params = new URLSearchParams();
  const search = trimWhiteSpace(query.search ?? '');
  if (search) params.set('search', search);
  if (query.kind !== undefined) params.set('kind', query.kind);
  if (query.limit !== undefined) params.set('limit', String(query.limit));
  if (query.offset !== undefined) params.set('offset', String(query.offset));
  const text = params.toString();
  return text === '' ? '/v1/history' : `/v1/history?${text}`;
}

export class HistoryClient {
  constructor(
    private readonly base: string,
    private readonly fetch: FetchLike = shellFetch,
  ) {}

  async list(query: ListQuery = {}): Promise<HistoryPage> {
    return readHistoryList(await daemonGetJson(localDaemonUrl(this.base, historyListPath(query)), this.fetch));
  }

  async detail(id: string): Promise<HistoryDetail> {
    return readHistoryDetail(await daemonGetJson(localDaemonUrl(this.base, entryPath(id)), this.fetch));
  }

  // On a 409 the current revision is read once (when the caller can) and the PUT repeated.
  async putSpeakerAssignments(
    id: string,
    assignments: { speaker_label: string; person_id: string | null }[],
    revision: string | undefined,
    currentRevision?: () => Promise<string | undefined>,
  ): Promise<{ etag: string | null; detail: HistoryDetail; revision: string | undefined }> {
    const put = (rev: string | undefined) =>
      daemonRequest(
        localDaemonUrl(this.base, `${entryPath(id)}/speaker-assignments`),
        {
          method: 'PUT',
          headers: { 'content-type': 'application/json', ...(rev === undefined ? {} : { 'If-Match': ifMatch(rev) }) },
          body: JSON.stringify({ assignments }),
        },
        this.fetch,
      );
    let response = await put(revision);
    if (response.status === 409 && currentRevision) response = await put(await currentRevision());
    await ensureDaemonResponseOk(response);
    let body: unknown;
    try {
      body = JSON.parse(await response.text());
    } catch (error) {
      throw new DaemonClientError('History speaker assignment response was not valid JSON.', String(error));
    }
    const detail = readHistoryDetail(body);
    const etag = response.headers.get('etag');
    const fromTag = revisionFromEntityTag(etag);
    return { etag, detail, revision: fromTag ?? (detail.revision === undefined ? undefined : String(detail.revision)) };
  }

  // Returns the new revision, when the kernel says it.
  async replaceTranscript(id: string, refinedBody: string, revision: string): Promise<string | undefined> {
    let refined: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(refinedBody);
      refined = isObject(parsed) ? parsed : {};
    } catch (error) {
      throw new DaemonClientError('Refined transcript was not valid JSON.', String(error));
    }
    const body = {
      text: typeof refined.text === 'string' ? refined.text : '',
      ...(typeof refined.language === 'string' ? { language: refined.language } : {}),
      segments: Array.isArray(refined.segments) ? refined.segments : [],
      subtitle_cues: Array.isArray(refined.subtitle_cues) ? refined.subtitle_cues : [],
      ...(typeof refined.timeline_quality === 'string' ? { timeline_quality: refined.timeline_quality } : {}),
    };
    const response = await daemonRequest(
      localDaemonUrl(this.base, `${entryPath(id)}/transcript`),
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'If-Match': ifMatch(revision) },
        body: JSON.stringify(body),
      },
      this.fetch,
    );
    const text = await response.text().catch(() => '');
    if (response.status < 200 || response.status >= 300) {
      throw new DaemonClientError(
        `Could not save the refined timeline to History (HTTP ${response.status}).`,
        daemonErrorDetail(response.status, text, response.statusText),
      );
    }
    const fromTag = revisionFromEntityTag(response.headers.get('etag'));
    if (fromTag !== undefined) return fromTag;
    try {
      const reply = JSON.parse(text) as { revision?: unknown };
      if (typeof reply.revision === 'number' && Number.isSafeInteger(reply.revision) && reply.revision >= 0) return String(reply.revision);
      if (typeof reply.revision === 'string') return revisionFromEntityTag(reply.revision);
    } catch {
      // no JSON reply: the revision is unknown
    }
    return undefined;
  }
}
