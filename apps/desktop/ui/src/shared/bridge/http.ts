import { isObject } from '../isObject';
import { Channel, invoke } from './invoke';
import { checkReply, invokeReply, isCount } from './reply';

// fetch over the shell's HTTP facility (which admits loopback addresses only): the request is
// sent by the shell, the response head comes back as soon as it is in and the body streams
// through a channel, each chunk as its bytes followed by 0, the end as the single byte 1.

interface ResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

const isHeader = (h: unknown): h is [string, string] => Array.isArray(h) && h.length === 2 && typeof h[0] === 'string' && typeof h[1] === 'string';

// A head without a status would make a Response of 200: it is refused whole.
function readResponseHead(v: unknown): ResponseHead | undefined {
  if (!isObject(v) || !Number.isInteger(v.status) || typeof v.statusText !== 'string' || typeof v.url !== 'string' || !isCount(v.rid)) return undefined;
  if (!Array.isArray(v.headers) || !v.headers.every(isHeader)) return undefined;
  return { status: v.status as number, statusText: v.statusText, url: v.url, headers: v.headers, rid: v.rid };
}

function aborted(signal: AbortSignal | null | undefined): DOMException {
  return signal?.reason instanceof DOMException ? signal.reason : new DOMException('The request was aborted.', 'AbortError');
}

function bodyStream(rid: number, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
  let channel: Channel | null = null;
  const cancel = () => {
    channel?.close();
    void invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => undefined);
  };
  return new ReadableStream<Uint8Array>({
    start(controller) {
      let done = false;
      const finish = (error?: unknown) => {
        if (done) return;
        done = true;
        channel?.close();
        if (error === undefined) controller.close();
        else controller.error(error);
      };
      channel = new Channel((message) => {
        if (!('bytes' in message) || done) return;
        const bytes = message.bytes;
        if (bytes.length === 0) return;
        if (bytes[bytes.length - 1] === 1) return finish();
        controller.enqueue(bytes.slice(0, bytes.length - 1));
      });
      signal?.addEventListener('abort', () => {
        cancel();
        finish(aborted(signal));
      });
      invoke('plugin:http|fetch_read_body', { rid, streamChannel: channel }).then(
        () => finish(),
        (error: unknown) => finish(new TypeError(typeof error === 'string' ? error : 'The response body failed.')),
      );
    },
    cancel,
  });
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

// A fetch-compatible function; the request body is sent whole, the response body streams.
export async function shellFetch(input: string | URL | Request, init: RequestInit = {}): Promise<Response> {
  const request = new Request(input, init);
  const signal = init.signal ?? null;
  if (signal?.aborted) throw aborted(signal);
  const body = request.body ? Array.from(new Uint8Array(await request.arrayBuffer())) : null;
  const headers: [string, string][] = [];
  request.headers.forEach((value, name) => headers.push([name, value]));
  const rid = await invokeReply('plugin:http|fetch', { clientConfig: { method: request.method, url: request.url, headers, data: body } }, (v) =>
    isCount(v) ? v : undefined,
  );
  const onAbort = () => void invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
  signal?.addEventListener('abort', onAbort);
  let reply: unknown;
  try {
    reply = await invoke<unknown>('plugin:http|fetch_send', { rid });
  } catch (error) {
    if (signal?.aborted) throw aborted(signal);
    throw new TypeError(typeof error === 'string' ? error : 'The request failed.');
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
  const head = checkReply('plugin:http|fetch_send', reply, readResponseHead);
  const nullBody = NULL_BODY_STATUS.has(head.status) || request.method === 'HEAD';
  if (nullBody) void invoke('plugin:http|fetch_cancel_body', { rid: head.rid }).catch(() => undefined);
  const response = new Response(nullBody ? null : bodyStream(head.rid, signal), {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
}
