// A scripted kernel behind the scripted shell: installed after `fakeMessageHandler`, it answers
// the kernel commands and the shell's HTTP facility itself, inside the page, so that response
// bodies arrive in chunks on the page's own clock. Every request is recorded in order.

export type Wire = Record<string, unknown>;

export interface PullScript {
  // The reply to the start request: a job snapshot, or an HTTP error with its message.
  start: Wire | { status: number; message: string };
  // The job's progress stream: chunks of raw event text `afterMs` apart; without `end` the
  // stream stays open until the page lets go of it.
  events?: { chunks: { afterMs: number; text: string }[]; end: boolean };
  // What a read of the job answers (the start snapshot when absent).
  polled?: Wire;
  // The pack the kernel lists once the job is over (at once when the start reply is final).
  installs?: Wire;
}

export interface KernelScript {
  installed: Wire[];
  pulls: Record<string, PullScript>;
}

export interface KernelRequest {
  method: string;
  path: string;
  body: unknown;
}

// The snapshot of a pull job as the kernel sends it.
export const snapshot = (pull: string, state: string, done: number, total: number, extra: Wire = {}): Wire => ({
  job_id: 'job-7',
  state,
  model_id: pull.split(':')[0],
  pull,
  bytes_done: done,
  bytes_total: total,
  ...extra,
});

export const sseEvent = (value: unknown) => `data: ${JSON.stringify(value)}\n\n`;

export const installedPack = (pull: string): Wire => {
  const [model, quant] = pull.split(':');
  return { model_id: model, pull, quant, suffix: quant, filename: `${model}-${quant}.vstr`, size_bytes: 1000 };
};

export const kernelRequests = (page: import('@playwright/test').Page) =>
  page.evaluate(() => (window as unknown as { __kernelRequests: KernelRequest[] }).__kernelRequests);

// Runs in the page (serialised by addInitScript): nothing outside this function is in scope.
export const scriptedKernel = (script: KernelScript) => {
  type Reply = { status: number; json?: unknown; stream?: NonNullable<PullScript['events']> };
  type Job = { pull: string; script: PullScript; state: Wire };
  const endpoint = { running: true, url: 'http://127.0.0.1:47100', token: 'scripted-kernel', pid: 4242 };
  const requests: KernelRequest[] = [];
  (window as unknown as { __kernelRequests: KernelRequest[] }).__kernelRequests = requests;
  const installed = [...script.installed];
  const jobs = new Map<string, Job>();
  let defaultPull: string | null = null;
  const pending = new Map<number, { method: string; url: string; data: number[] | null }>();
  const replies = new Map<number, Reply>();
  const releases = new Map<number, () => void>();
  let nextRid = 1;

  const isError = (start: PullScript['start']): start is { status: number; message: string } => typeof start.status === 'number';
  const finalState = (s: unknown) => ['completed', 'already_installed', 'paused', 'canceled', 'failed'].includes(String(s));
  const finish = (job: Job) => {
    if (job.script.installs && !installed.some((p) => p.pull === job.pull)) installed.push(job.script.installs);
  };
  const error = (status: number, message: string): Reply => ({ status, json: { error: { message } } });

  function route(method: string, path: string, body: unknown): Reply {
    requests.push({ method, path, body });
    if (method === 'GET' && path === '/health') {
      return { status: 200, json: { status: 'ok', server_version: '0.1.0', pid: endpoint.pid, instance_token: endpoint.token, model_installed: installed.length > 0, model_resident: true } };
    }
    if (method === 'GET' && path === '/v1/models/local') return { status: 200, json: { object: 'list', data: installed } };
    if (method === 'GET' && path === '/v1/models/pulls') return { status: 200, json: { jobs: [] } };
    let m = /^\/v1\/models\/([^/]+)\/pull$/.exec(path);
    if (method === 'POST' && m) {
      const pull = decodeURIComponent(m[1]!);
      const pullScript = script.pulls[pull];
      if (!pullScript) return error(404, `Unknown model '${pull}'.`);
      if (isError(pullScript.start)) return error(pullScript.start.status, pullScript.start.message);
      const job = { pull, script: pullScript, state: pullScript.start };
      jobs.set(String(pullScript.start.job_id), job);
      if (finalState(pullScript.start.state)) finish(job);
      return { status: 200, json: pullScript.start };
    }
    m = /^\/v1\/models\/pull\/([^/]+)(\/events|\/cancel)?$/.exec(path);
    const job = m ? jobs.get(decodeURIComponent(m[1]!)) : undefined;
    if (!m || !job) return error(404, `No route for ${method} ${path}.`);
    if (method === 'POST' && m[2] === '/cancel') {
      job.state = { ...job.state, state: 'canceled' };
      return { status: 200, json: job.state };
    }
    if (method === 'GET' && m[2] === '/events') {
      const events = job.script.events ?? { chunks: [], end: true };
      if (events.end) finish(job);
      return { status: 200, stream: events };
    }
    if (method === 'GET' && !m[2]) return { status: 200, json: job.script.polled ?? job.state };
    return error(405, `No route for ${method} ${path}.`);
  }

  const toBase64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
  const send = (channel: number, text: string | null) => {
    const bytes = text === null ? new Uint8Array([1]) : new Uint8Array([...new TextEncoder().encode(text), 0]);
    window.__vestralChannel?.(channel, { bytes: toBase64(bytes) });
  };

  // Delivers a reply's body on the channel; resolves when it ended or the page let it go.
  function readBody(rid: number, channel: number): Promise<null> {
    const reply = replies.get(rid);
    return new Promise((resolve) => {
      let over = false;
      const end = (sendEnd: boolean) => {
        if (over) return;
        over = true;
        releases.delete(rid);
        if (sendEnd) send(channel, null);
        resolve(null);
      };
      releases.set(rid, () => end(false));
      if (!reply) return end(true);
      if (!reply.stream) {
        send(channel, JSON.stringify(reply.json ?? null));
        return end(true);
      }
      const { chunks, end: closes } = reply.stream;
      let at = 0;
      for (const chunk of chunks) {
        at += chunk.afterMs;
        setTimeout(() => !over && send(channel, chunk.text), at);
      }
      if (closes) setTimeout(() => end(true), at);
    });
  }

  const handler = window.webkit!.messageHandlers!.vestral!;
  const fallback = handler.postMessage.bind(handler);
  const answer = (value: unknown) => Promise.resolve(JSON.stringify({ ok: true, body: JSON.stringify(value ?? null) }));
  handler.postMessage = (text: string) => {
    const { cmd, payload } = JSON.parse(text) as { cmd: string; payload: Record<string, unknown> };
    switch (cmd) {
      case 'daemon_start':
      case 'daemon_restart':
      case 'daemon_endpoint':
        return answer(endpoint);
      case 'daemon_default_model': {
        const pack = installed.find((p) => p.pull === defaultPull);
        return answer(pack ? { status: 'installed', modelId: pack.model_id, pull: pack.pull, activation: 'committed' } : { status: 'unset', activation: 'unavailable' });
      }
      case 'daemon_set_default_model':
        defaultPull = String(payload.model);
        requests.push({ method: 'COMMAND', path: cmd, body: payload });
        return answer(null);
      case 'plugin:http|fetch': {
        const config = payload.clientConfig as { method: string; url: string; data: number[] | null };
        const rid = nextRid++;
        pending.set(rid, config);
        return answer(rid);
      }
      case 'plugin:http|fetch_send': {
        const rid = Number(payload.rid);
        const request = pending.get(rid)!;
        pending.delete(rid);
        const url = new URL(request.url);
        const body = request.data ? (JSON.parse(new TextDecoder().decode(new Uint8Array(request.data))) as unknown) : null;
        const reply = route(request.method, url.pathname, body);
        replies.set(rid, reply);
        const type = reply.stream ? 'text/event-stream' : 'application/json';
        return answer({ status: reply.status, statusText: '', url: request.url, headers: [['content-type', type]], rid });
      }
      case 'plugin:http|fetch_read_body': {
        const channel = Number(String(payload.streamChannel).split(':')[1]);
        return readBody(Number(payload.rid), channel).then(answer);
      }
      case 'plugin:http|fetch_cancel_body':
        releases.get(Number(payload.rid))?.();
        return answer(null);
      case 'plugin:http|fetch_cancel':
        return answer(null);
      default:
        return fallback(text);
    }
  };
};
