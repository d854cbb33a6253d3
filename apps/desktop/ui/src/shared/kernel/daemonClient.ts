import { shellFetch } from '../bridge';

// The one request layer between the main window and the kernel's loopback HTTP interface.

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

const DETAIL_LIMIT = 4000;

// At most DETAIL_LIMIT characters of a diagnostic, which may quote a kernel body of any size:
// the whole of a megabyte answer would be shown under Details and sent to the log.
function boundedDetail(detail: string): string {
  if (detail.length <= DETAIL_LIMIT) return detail;
  return `${detail.slice(0, DETAIL_LIMIT)}\n... (truncated, ${detail.length - DETAIL_LIMIT} more characters)`;
}

export class DaemonClientError extends Error {
  readonly diagnostic: string;
  readonly connectionLayer: boolean;
  requestAttemptId?: string;
  // The kernel's code for the failure, when it named one (its realtime refusals do).
  code?: string;
  constructor(message: string, diagnostic = '', connectionLayer = false) {
    super(message);
    this.name = 'DaemonClientError';
    this.diagnostic = boundedDetail(diagnostic);
    this.connectionLayer = connectionLayer;
  }
  static connection(diagnostic: string): DaemonClientError {
    return new DaemonClientError('Could not reach the Vestral daemon.', diagnostic, true);
  }
}

export const isDaemonClientError = (value: unknown): value is DaemonClientError => value instanceof DaemonClientError;

const textOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function normalizeDaemonUrl(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) throw new DaemonClientError('Daemon URL is required.', 'The daemon URL input is empty.');
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch (error) {
    throw new DaemonClientError('Daemon URL is not valid.', textOf(error));
  }
  if (url.protocol !== 'http:') throw new DaemonClientError('Daemon URL must start with http://.', `Unsupported protocol: ${url.protocol}`);
  url.hash = '';
  url.search = '';
  url.pathname = url.pathname.replace(/\/+$/, '');
  return url.toString().replace(/\/$/, '');
}

export function isLocalDaemonUrl(text: string): boolean {
  try {
    const host = new URL(normalizeDaemonUrl(text)).hostname.toLowerCase();
    return host === 'localhost' || host === '127.0.0.1';
  } catch {
    return false;
  }
}

// Base URL of a kernel the front end may talk to: http and loopback only, checked before any request.
export function localDaemonUrl(base: string, path: string): string {
  const normalized = normalizeDaemonUrl(base);
  if (!isLocalDaemonUrl(normalized)) throw new DaemonClientError('Daemon URL must point to this computer.', `Refused host in ${normalized}`);
  return `${normalized}${path}`;
}

export interface RequestOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
}

export function explainFailure(text: string): string {
  if (/forbidden|not allowed|permission/i.test(text)) return `${text}\n\nThe desktop shell only allows HTTP requests to localhost or 127.0.0.1.`;
  if (/connection refused|failed to fetch/i.test(text)) return `${text}\n\nStart the managed Vestral daemon from the desktop app.`;
  return text;
}

export async function daemonRequest(url: string, init: RequestInit, fetch: FetchLike = shellFetch, options: RequestOptions = {}): Promise<Response> {
  const timeoutMs = options.timeoutMs ?? 15_000;
  const signal = options.signal;
  const limited = Number.isFinite(timeoutMs) && timeoutMs > 0;
  if (!limited && !signal) return fetch(url, init);
  if (signal?.aborted) throw new DOMException('The daemon request was canceled.', 'AbortError');
  const controller = new AbortController();
  let timedOut = false;
  const timer = limited
    ? setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, timeoutMs)
    : undefined;
  const onAbort = () => controller.abort();
  signal?.addEventListener('abort', onAbort);
  let head: Response | undefined;
  try {
    head = await fetch(url, { ...init, signal: controller.signal });
    if (!limited) return head;
    // The limit holds for the body too: one stalling after the head would keep its page waiting
    // for ever. A copy is read whole in time; the answer then reads from what it buffered.
    await head.clone().arrayBuffer();
    return head;
  } catch (error) {
    if (timedOut) throw DaemonClientError.connection(`Daemon request to ${url} timed out: no response within ${timeoutMs}ms.`);
    // A body that failed otherwise fails as it did when its caller read it.
    if (head || error instanceof DaemonClientError || signal?.aborted) throw error;
    throw DaemonClientError.connection(explainFailure(textOf(error)));
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

export function daemonErrorDetail(status: number, body: string, fallback?: string): string {
  let detail = '';
  try {
    const parsed = JSON.parse(body) as { error?: { message?: unknown } };
    if (typeof parsed?.error?.message === 'string') detail = parsed.error.message;
  } catch {
    // not JSON: the body itself is the detail
  }
  if (!detail) detail = body.trim() || fallback || `Daemon returned HTTP ${status} with no additional details. Check daemon.log for more information.`;
  return boundedDetail(detail);
}

// A kernel reply the application relayed as {status, body}: anything outside 2xx is a failure.
export function ensureRelayedReplyOk(status: number, body: string): void {
  if (status < 200 || status >= 300) throw new DaemonClientError(`Daemon returned HTTP ${status}.`, daemonErrorDetail(status, body));
}

export async function ensureDaemonResponseOk(response: Response): Promise<void> {
  if (response.status >= 200 && response.status < 300) return;
  const body = await response.text().catch(() => '');
  throw new DaemonClientError(`Daemon returned HTTP ${response.status}.`, daemonErrorDetail(response.status, body, response.statusText));
}

export async function daemonGetJson(url: string, fetch: FetchLike = shellFetch, options: RequestOptions = {}): Promise<unknown> {
  const response = await daemonRequest(url, { method: 'GET', headers: { Accept: 'application/json' } }, fetch, options);
  await ensureDaemonResponseOk(response);
  const text = await response.text();
  try {
    return JSON.parse(text) as unknown;
  } catch (error) {
    throw new DaemonClientError('Daemon response was not valid JSON.', textOf(error));
  }
}
