import { shellFetch } from '../../shared/bridge';
import {
  controlPull,
  daemonRequest,
  DaemonClientError,
  ensureDaemonResponseOk,
  FINAL_PULL_STATES,
  getPull,
  pullEventsUrl,
  readPullSnapshot,
  startPull as requestPull,
  type FetchLike,
  type PullSnapshot,
} from '../../shared/kernel';
import { sameEndpoint, type DaemonEndpoint } from '../daemon/endpoint';

// Starts a pull job on the kernel and follows it to its end: the progress event stream first,
// then polling with a stall rule. A kernel restart in between ends the follow.

export class DaemonGenerationChangedError extends Error {
  constructor() {
    super('Managed daemon generation changed during model transfer.');
    this.name = 'DaemonGenerationChangedError';
  }
}

export interface PullOptions {
  acceptLicense?: boolean;
  onSnapshot?: (snapshot: PullSnapshot) => void;
  onCoalescedCancelWait?: (snapshot: PullSnapshot) => void;
  isAborted?: () => boolean;
  signal?: AbortSignal;
  fetch?: FetchLike;
  // The kernel adopted now, to tell a restart from the one the pull began on.
  currentEndpoint: () => DaemonEndpoint | null;
}

const COALESCED_RETRIES = 5;
const COALESCED_WAIT_MS = 30_000;
const POLL_MS = 500;
export const STALL_MS = 300_000;

const canceled = (where: string) => new DaemonClientError('Model download canceled.', where);
const isFinal = (s: PullSnapshot) => FINAL_PULL_STATES.has(s.state);
const failedState = (s: PullSnapshot) => s.state === 'failed' || s.state === 'canceled' || s.state === 'paused';
const failure = (s: PullSnapshot) => new DaemonClientError('Model download failed.', s.error || 'Unknown pull failure.');
// A job that ended without its pack is a failed download, however soon the kernel says so.
const ended = (s: PullSnapshot): PullSnapshot => {
  if (failedState(s)) throw failure(s);
  return s;
};

// A wait that ends early, and fails, when the signal aborts.
function sleep(ms: number, signal: AbortSignal | undefined, where: string): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(canceled(where));
    const onAbort = () => {
      clearTimeout(timer);
      reject(canceled(where));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

class Follow {
  constructor(
    private readonly endpoint: DaemonEndpoint,
    private readonly options: PullOptions,
  ) {}

  private get fetch() {
    return this.options.fetch ?? shellFetch;
  }

  checkGeneration(): void {
    if (!sameEndpoint(this.options.currentEndpoint(), this.endpoint)) throw new DaemonGenerationChangedError();
  }

  report(snapshot: PullSnapshot): PullSnapshot {
    this.options.onSnapshot?.(snapshot);
    return snapshot;
  }

  get(jobId: string): Promise<PullSnapshot> {
    return getPull(this.endpoint.url, jobId, this.fetch);
  }

  async start(pull: string): Promise<PullSnapshot> {
    const { signal } = this.options;
    const post = () => requestPull(this.endpoint.url, pull, this.options.acceptLicense === true, this.fetch);
    let snapshot = await post();
    if (signal?.aborted) {
      await controlPull(this.endpoint.url, snapshot.jobId, 'cancel', this.fetch).catch(() => undefined);
      throw canceled(`Pull ${snapshot.jobId} was canceled while its request was starting.`);
    }
    // The kernel joined this request to a job being cancelled: let it settle, then ask again.
    let retries = 0;
    while (snapshot.cancelRequested && retries < COALESCED_RETRIES) {
      retries += 1;
      this.options.onCoalescedCancelWait?.(snapshot);
      await this.waitSettled(snapshot.jobId);
      if (this.options.isAborted?.() || signal?.aborted) throw canceled(`Canceled while waiting for a previous cancellation of job ${snapshot.jobId} to settle.`);
      this.checkGeneration();
      snapshot = await post();
    }
    if (snapshot.cancelRequested) {
      throw new DaemonClientError('Model download could not restart after a pending cancellation.', `Still coalesced into job ${snapshot.jobId} after ${retries} retries.`);
    }
    this.report(snapshot);
    return isFinal(snapshot) ? ended(snapshot) : this.follow(snapshot.jobId);
  }

  private async waitSettled(jobId: string): Promise<void> {
    const until = Date.now() + COALESCED_WAIT_MS;
    while (Date.now() < until && !this.options.signal?.aborted) {
      try {
        this.checkGeneration();
        const snapshot = await this.get(jobId);
        this.options.onCoalescedCancelWait?.(snapshot);
        if (isFinal(snapshot)) return;
        await sleep(POLL_MS, this.options.signal, '');
      } catch (error) {
        if (error instanceof DaemonGenerationChangedError) throw error;
        return;
      }
    }
  }

  async follow(jobId: string): Promise<PullSnapshot> {
    if (this.options.signal?.aborted) throw canceled(`Pull ${jobId} was canceled before completion tracking started.`);
    const streamed = await this.stream(jobId);
    if (streamed && isFinal(streamed)) return ended(streamed);
    this.checkGeneration();
    return ended(await this.poll(jobId));
  }

  // The progress events; a broken stream hands over to polling with the last snapshot seen.
  private async stream(jobId: string): Promise<PullSnapshot | null> {
    const { signal } = this.options;
    let last: PullSnapshot | null = null;
    const events = new PullEventParser((snapshot) => {
      last = this.report(snapshot);
    });
    try {
      const response = await daemonRequest(pullEventsUrl(this.endpoint.url, jobId), { method: 'GET', headers: { Accept: 'text/event-stream' } }, this.fetch, { timeoutMs: 0, signal });
      await ensureDaemonResponseOk(response);
      if (!response.body) {
        events.push(await response.text());
      } else {
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        const cancelReader = () => void reader.cancel().catch(() => undefined);
        signal?.addEventListener('abort', cancelReader, { once: true });
        try {
          for (;;) {
            const { done, value } = await reader.read();
            if (signal?.aborted) throw canceled(`Pull ${jobId} was canceled while streaming progress events.`);
            if (done) break;
            events.push(decoder.decode(value, { stream: true }));
          }
          events.push(decoder.decode());
        } finally {
          signal?.removeEventListener('abort', cancelReader);
        }
      }
      events.end();
      return last;
    } catch (error) {
      if (signal?.aborted) throw canceled(`Pull ${jobId} was canceled while streaming progress events.`);
      console.warn(`Pull ${jobId} progress stream failed; falling back to polling.`, error);
      return last;
    }
  }

  // Polls until the job ends; no byte progress for the stall window fails it.
  private async poll(jobId: string): Promise<PullSnapshot> {
    let highest = -1;
    let deadline = Date.now() + STALL_MS;
    for (;;) {
      await sleep(POLL_MS, this.options.signal, `Pull ${jobId} was canceled while polling for completion.`);
      this.checkGeneration();
      const snapshot = this.report(await this.get(jobId));
      if (isFinal(snapshot)) return snapshot;
      if (snapshot.bytesDone > highest) {
        highest = snapshot.bytesDone;
        deadline = Date.now() + STALL_MS;
      } else if (Date.now() >= deadline) {
        throw new DaemonClientError('Download stalled — please retry.', `Pull ${jobId} reported no byte progress for ${STALL_MS / 1000}s while polling.`);
      }
    }
  }
}

// Server-sent events split on blank lines; each event's data lines joined form one snapshot.
export class PullEventParser {
  private buffer = '';
  constructor(private readonly onSnapshot: (snapshot: PullSnapshot) => void) {}

  push(text: string): void {
    this.buffer += text;
    const parts = this.buffer.split(/\r?\n\r?\n/);
    this.buffer = parts.pop() ?? '';
    for (const part of parts) this.event(part);
  }

  end(): void {
    const rest = this.buffer;
    this.buffer = '';
    this.event(rest);
  }

  private event(block: string): void {
    const payload = block
      .split(/\r?\n/)
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice('data:'.length).replace(/^ +/, ''))
      .join('\n');
    if (payload.trim() === '') return;
    let snapshot: PullSnapshot;
    try {
      snapshot = readPullSnapshot(JSON.parse(payload));
    } catch {
      console.warn('Skipping malformed pull progress event.');
      return;
    }
    this.onSnapshot(snapshot);
  }
}

export async function startPull(getEndpoint: () => Promise<DaemonEndpoint>, pull: string, options: PullOptions): Promise<PullSnapshot> {
  const endpoint = await getEndpoint();
  if (options.signal?.aborted) throw canceled(`Pull ${pull} was canceled before its request started.`);
  return new Follow(endpoint, options).start(pull);
}

export async function resumePullTracking(getEndpoint: () => Promise<DaemonEndpoint>, jobId: string, options: PullOptions): Promise<PullSnapshot> {
  const endpoint = await getEndpoint();
  if (options.signal?.aborted) throw canceled(`Resuming pull ${jobId} was canceled before it started.`);
  const follow = new Follow(endpoint, options);
  const snapshot = follow.report(await follow.get(jobId));
  return isFinal(snapshot) ? ended(snapshot) : follow.follow(jobId);
}
