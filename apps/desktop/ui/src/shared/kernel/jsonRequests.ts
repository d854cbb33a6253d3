import { daemonGetJson, daemonRequest, DaemonClientError, ensureDaemonResponseOk, localDaemonUrl, type FetchLike, type RequestOptions } from './daemonClient';

// A GET whose unparsable body fails with the endpoint's own headline.
export async function getJson(base: string, path: string, badJson: string, fetch: FetchLike, options?: RequestOptions): Promise<unknown> {
  try {
    return await daemonGetJson(localDaemonUrl(base, path), fetch, options);
  } catch (error) {
    if (error instanceof DaemonClientError && error.message === 'Daemon response was not valid JSON.') throw new DaemonClientError(badJson, error.diagnostic);
    throw error;
  }
}

export async function sendJson(base: string, path: string, method: string, body: unknown, badJson: string, fetch: FetchLike, timeoutMs = 15_000): Promise<unknown> {
  const init: RequestInit = body === undefined ? { method } : { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) };
  const response = await daemonRequest(localDaemonUrl(base, path), init, fetch, { timeoutMs });
  await ensureDaemonResponseOk(response);
  const text = await response.text();
  try {
    return JSON.parse(text) as unknown;
  } catch (error) {
    throw new DaemonClientError(badJson, error instanceof Error ? error.message : String(error));
  }
}

