// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DaemonEndpoint } from '../../src/app/daemon/endpoint';
import { InstallOrchestrator, type InstallDeps } from '../../src/app/models/installs';
import { buildModelList } from '../../src/app/models/modelList';
import { PullEventParser, startPull } from '../../src/app/models/pullClient';
import { etaLabel, progressLabel, speedLabel, transferPercent, TransferStore, type Clock } from '../../src/app/models/transferStore';
import { readCatalog } from '../../src/app/models/catalog';
import { readPullSnapshot, type FetchLike, type PullSnapshot } from '../../src/shared/kernel';
import { translate, type Translate } from '../../src/shared/i18n';

const t: Translate = (key, vars) => translate('en', key, vars);
const ENDPOINT: DaemonEndpoint = { url: 'http://127.0.0.1:7000', token: 'gen-1', pid: 10 };
const job = (over: object = {}) => ({ job_id: 'j1', state: 'downloading', model_id: 'm', pull: 'm:q4_k', bytes_done: 0, bytes_total: 1000, ...over });
const snap = (over: object = {}): PullSnapshot => readPullSnapshot(job(over));
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// A kernel answering by method and path; each route is a list of replies used in turn (the last
// one repeats).
function kernel(routes: Record<string, (() => Response | Promise<Response>)[]>) {
  const seen: string[] = [];
  const used = new Map<string, number>();
  const fetch: FetchLike = async (url, init) => {
    const key = `${init?.method ?? 'GET'} ${new URL(url).pathname}`;
    seen.push(key);
    const replies = routes[key];
    if (!replies) return new Response('no route', { status: 404 });
    const n = used.get(key) ?? 0;
    used.set(key, n + 1);
    return replies[Math.min(n, replies.length - 1)]!();
  };
  return { fetch, seen };
}

describe('progress events', () => {
  it('joins data lines, waits for events split across chunks, skips malformed ones and parses the rest at the end', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const got: number[] = [];
    const parser = new PullEventParser((s) => got.push(s.bytesDone));
    const one = JSON.stringify(job({ bytes_done: 1 }));
    parser.push(`event: progress\ndata: ${one.slice(0, 20)}`);
    parser.push(`${one.slice(20)}\r\n\r\ndata: {"job_id": 5}\n\n`);
    parser.push(`data: {"job_id":"j1","state":"verifying",\ndata:  "model_id":"m","pull":"m:q4_k","bytes_done":2,"bytes_total":9}\n\ndata: ${JSON.stringify(job({ bytes_done: 3 }))}`);
    expect(got).toEqual([1, 2]);
    parser.end();
    expect(got).toEqual([1, 2, 3]);
    expect(warn).toHaveBeenCalledWith('Skipping malformed pull progress event.');
  });
});

describe('pull client', () => {
  const options = (fetch: FetchLike, onSnapshot = (_: PullSnapshot) => undefined) => ({ fetch, onSnapshot, currentEndpoint: () => ENDPOINT });

  it('gives up when the kernel keeps joining the request to a job being cancelled', async () => {
    const { fetch, seen } = kernel({
      'POST /v1/models/m%3Aq4_k/pull': [() => json(job({ control_requested: 'cancel' }))],
      'GET /v1/models/pull/j1': [() => json(job({ state: 'canceled' }))],
    });
    await expect(startPull(async () => ENDPOINT, 'm:q4_k', options(fetch))).rejects.toMatchObject({
      message: 'Model download could not restart after a pending cancellation.',
      diagnostic: 'Still coalesced into job j1 after 5 retries.',
    });
    expect(seen.filter((s) => s.startsWith('POST')).length).toBe(6);
  });

  it('follows the event stream to the end and fails on a failed job with its error', async () => {
    const body = `data: ${JSON.stringify(job({ bytes_done: 500 }))}\n\ndata: ${JSON.stringify(job({ state: 'failed', error: 'disk full' }))}\n\n`;
    const { fetch } = kernel({
      'POST /v1/models/m%3Aq4_k/pull': [() => json(job())],
      'GET /v1/models/pull/j1/events': [() => new Response(body)],
    });
    const states: string[] = [];
    await expect(startPull(async () => ENDPOINT, 'm:q4_k', options(fetch, (s) => void states.push(s.state)))).rejects.toMatchObject({
      message: 'Model download failed.',
      diagnostic: 'disk full',
    });
    expect(states).toEqual(['downloading', 'downloading', 'failed']);
  });

  it.each([
    // The same byte count for just under the window, then one byte more: no stall.
    [[...Array(599).fill(10), 11, ...Array(10).fill(11)], 'completed'],
    [Array(700).fill(10), 'stalled'],
  ])('polling after a broken stream (%#) ends %s', async (bytes, outcome) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const replies = (bytes as number[]).map((b) => () => json(job({ bytes_done: b })));
    const { fetch } = kernel({
      'POST /v1/models/m%3Aq4_k/pull': [() => json(job())],
      'GET /v1/models/pull/j1': [...replies, () => json(job({ state: 'completed', bytes_done: 1000 }))],
    });
    const result = startPull(async () => ENDPOINT, 'm:q4_k', options(fetch)).then(
      (s) => s.state,
      (e: { message: string; diagnostic: string }) => (e.message === 'Download stalled — please retry.' ? 'stalled' : e.message),
    );
    await vi.advanceTimersByTimeAsync(400_000);
    expect(await result).toBe(outcome);
  });

  it('a kernel restart while polling ends the follow as a generation change', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let current: DaemonEndpoint = ENDPOINT;
    const { fetch } = kernel({ 'POST /v1/models/m%3Aq4_k/pull': [() => json(job())], 'GET /v1/models/pull/j1': [() => json(job())] });
    const result = startPull(async () => ENDPOINT, 'm:q4_k', { fetch, currentEndpoint: () => current }).catch((e: Error) => e.name);
    current = { ...ENDPOINT, pid: 11 };
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await result).toBe('DaemonGenerationChangedError');
  });
});

describe('transfer store', () => {
  const manualClock = () => {
    let now = 0;
    const timers: { at: number; run: () => void }[] = [];
    const clock: Clock = {
      now: () => now,
      setTimeout: (run, ms) => {
        const timer = { at: now + ms, run };
        timers.push(timer);
        return timer;
      },
      clearTimeout: (h) => timers.splice(timers.indexOf(h as (typeof timers)[number]) >>> 0, 1),
    };
    const advance = (ms: number) => {
      now += ms;
      for (const timer of timers.filter((x) => x.at <= now)) {
        timers.splice(timers.indexOf(timer), 1);
        timer.run();
      }
    };
    return { clock, advance };
  };

  it('publishes at most once a second, averaging what came in between; a final state shows at once', () => {
    const { clock, advance } = manualClock();
    const store = new TransferStore(clock);
    const shown: (number | null)[] = [];
    store.beginTransfer('m:q4_k', 'g');
    let last = store.snapshot().displays.get('m:q4_k');
    store.subscribe(() => {
      const display = store.snapshot().displays.get('m:q4_k');
      if (display !== last) shown.push(display?.percent ?? null);
      last = display;
    });
    store.recordSnapshot(snap({ bytes_done: 100, bytes_total: 2000 }), 'g');
    for (let i = 2; i <= 10; i++) {
      advance(100);
      store.recordSnapshot(snap({ bytes_done: i * 100, bytes_total: 2000 }), 'g');
    }
    // The first at once; the nine within the window (10 % … 50 %) averaged at its end.
    expect(shown).toEqual([5]);
    advance(100);
    expect(shown).toEqual([5, 30]);
    store.recordSnapshot(snap({ state: 'completed', bytes_done: 1000 }), 'g');
    expect(store.snapshot().displays.get('m:q4_k')).toMatchObject({ percent: 100, state: 'completed' });
  });

  it('smooths the measured speed and ignores snapshots of another generation', () => {
    const { clock, advance } = manualClock();
    const store = new TransferStore(clock);
    store.beginTransfer('m:q4_k', 'g');
    store.recordSnapshot(snap({ bytes_done: 0 }), 'g');
    advance(1000);
    store.recordSnapshot(snap({ bytes_done: 100 }), 'g');
    expect(store.getTransfer('m:q4_k')!.smoothedSpeedBps).toBe(100);
    advance(1000);
    store.recordSnapshot(snap({ bytes_done: 300 }), 'g');
    expect(store.getTransfer('m:q4_k')!.smoothedSpeedBps).toBeCloseTo(0.35 * 200 + 0.65 * 100);
    store.recordSnapshot(snap({ bytes_done: 900 }), 'other');
    expect(store.getTransfer('m:q4_k')!.snapshot!.bytesDone).toBe(300);
  });

  it('ends a transfer only for its generation and job, and drops other generations', () => {
    const store = new TransferStore();
    store.beginTransfer('a', 'g1');
    store.recordSnapshot(snap({ pull: 'a', job_id: 'j1', state: 'completed' }), 'g1');
    store.endTransfer('a', 'g1', 'j2');
    store.endTransfer('a', 'g2');
    expect(store.hasAnyTransfer()).toBe(true);
    store.beginTransfer('b', 'g2');
    store.keepGeneration('g2');
    expect([...store.snapshot().transfers.keys()]).toEqual(['b']);
    expect([...store.snapshot().displays.keys()]).toEqual(['b']);
  });

  it.each([
    [{ state: 'already_installed', bytes_done: 0, bytes_total: 0 }, 100],
    [{ state: 'verifying', bytes_done: 0, bytes_total: 10 }, 99],
    [{ bytes_total: 0 }, 0],
    [{ bytes_done: 1000, bytes_total: 1000 }, 99],
    [{ bytes_done: 250, bytes_total: 1000 }, 25],
  ])('%j is %i%', (over, percent) => expect(transferPercent(snap(over))).toBe(percent));

  it.each([
    [{ percent: null, speedBps: null, etaS: null, state: null }, 'Preparing...'],
    [{ percent: 99, speedBps: null, etaS: null, state: 'verifying' }, 'Verifying...'],
    [{ percent: 40, speedBps: 5, etaS: 5, state: 'canceling' }, 'Canceling...'],
    [{ percent: 42.4, speedBps: 1.5 * 1024 ** 2, etaS: 65, state: 'downloading' }, '42% · 1.5 MB/s · ETA 1:05'],
    [{ percent: 3, speedBps: 0, etaS: null, state: 'downloading' }, '3%'],
  ])('%j reads %s', (display, label) => expect(progressLabel(display, t)).toBe(label));

  it.each([
    [2048, '2 KB/s'],
    [500, '500 B/s'],
    [-1, ''],
  ])('speed %i is %j', (bps, label) => expect(speedLabel(bps)).toBe(label));

  it.each([
    [3725, '1:02:05'],
    [59, '59s'],
    [-1, ''],
    [null, ''],
  ])('ETA %s is %j', (s, label) => expect(etaLabel(s)).toBe(label));
});

describe('install orchestrator', () => {
  const catalogue = readCatalog({ models: [{ id: 'm', public: true, min_core_version: '9.0.0', quants: [{ quant: 'q4_k', pull: 'm:q4_k' }] }, { id: 'n', public: true, quants: [{ quant: 'q4_k', pull: 'n:q4_k' }] }] }, {}).models;

  // The window's list learns of a pack on disk only when refreshed; as in the application, only
  // an installed variant of the list can become the default.
  function setup(fetch: FetchLike, over: Partial<InstallDeps> = {}, beforeRefresh = async () => {}) {
    const store = new TransferStore();
    let current: DaemonEndpoint | null = ENDPOINT;
    const defaults: string[] = [];
    let committed = false;
    let list = buildModelList(catalogue, [], null, 12);
    const onDisk = ['n:q4_k'].map((pull) => ({ modelId: 'n', pull, quant: 'q4_k', suffix: null, filename: null, sizeBytes: null, sha256: null, source: null, displayName: null }));
    const deps: InstallDeps = {
      store,
      models: () => list,
      ensureDaemonReady: async () => current!,
      currentEndpoint: () => current,
      refreshModels: async () => {
        await beforeRefresh();
        return (list = buildModelList(catalogue, onDisk, null, 12));
      },
      defaultCommitted: () => committed,
      setDefault: async (pull) => {
        if (!list.some((m) => m.variants.some((v) => v.pull === pull && v.installed))) throw new Error(`Cannot set default: '${pull}' is not an installed model.`);
        defaults.push(pull);
        committed = true;
      },
      engineVersion: () => '1.0.0',
      t,
      fetch,
      ...over,
    };
    return { orchestrator: new InstallOrchestrator(deps), store, defaults, restart: (e: DaemonEndpoint) => (current = e) };
  }

  it('two quick installs start one job and share its result; the installed pack becomes the default', async () => {
    const done = job({ pull: 'n:q4_k', state: 'completed', installed: { pull: 'n:q4_k' } });
    const { fetch, seen } = kernel({ 'POST /v1/models/n%3Aq4_k/pull': [() => json(done)] });
    const { orchestrator, defaults, store } = setup(fetch);
    const [a, b] = await Promise.all([orchestrator.handleInstallModel('n:q4_k'), orchestrator.handleInstallModel('n:q4_k')]);
    expect(a).toBe(b);
    expect(a.status).toBe('installed');
    expect(seen).toEqual(['POST /v1/models/n%3Aq4_k/pull']);
    expect(defaults).toEqual(['n:q4_k']);
    expect(store.hasAnyTransfer()).toBe(false);
  });

  it('a cancel once the job has finished leaves the install to complete and the pack the default', async () => {
    const done = job({ pull: 'n:q4_k', state: 'completed', installed: { pull: 'n:q4_k' } });
    const { fetch, seen } = kernel({ 'POST /v1/models/n%3Aq4_k/pull': [() => json(done)] });
    let listed!: () => void;
    const refreshing = new Promise<void>((r) => (listed = r));
    const { orchestrator, defaults, store } = setup(fetch, {}, () => refreshing);
    const install = orchestrator.handleInstallModel('n:q4_k');
    await vi.waitFor(() => expect(store.getTransfer('n:q4_k')?.snapshot?.state).toBe('completed'));
    await orchestrator.handleCancelModelTransfer('n:q4_k');
    listed();
    expect((await install).status).toBe('installed');
    expect(defaults).toEqual(['n:q4_k']);
    expect(seen).toEqual(['POST /v1/models/n%3Aq4_k/pull']);
    expect(store.hasAnyTransfer()).toBe(false);
  });

  it('refuses a model that needs a newer engine, before any request', async () => {
    const { fetch, seen } = kernel({});
    const { orchestrator } = setup(fetch);
    expect(await orchestrator.handleInstallModel('m:q4_k')).toEqual({ status: 'failed', message: 'Requires Vestral v9.0.0 or newer' });
    expect(seen).toEqual([]);
  });

  it('a cancel while the kernel is still starting resolves canceled without starting a job', async () => {
    let ready!: (e: DaemonEndpoint) => void;
    const starting = new Promise<DaemonEndpoint>((r) => (ready = r));
    const { fetch, seen } = kernel({});
    const { orchestrator } = setup(fetch, { ensureDaemonReady: () => starting });
    const install = orchestrator.handleInstallModel('n:q4_k');
    const cancel = orchestrator.handleCancelModelTransfer('n:q4_k');
    ready(ENDPOINT);
    await cancel;
    expect(await install).toEqual({ status: 'canceled', message: 'Model download canceled.' });
    expect(seen).toEqual([]);
  });

  it('a kernel refusal becomes the page error; a second install while one is stored waits', async () => {
    const { fetch } = kernel({ 'POST /v1/models/n%3Aq4_k/pull': [() => new Response('{"error":{"message":"pulls are not supported"}}', { status: 404 })] });
    const { orchestrator, store } = setup(fetch);
    const result = await orchestrator.handleInstallModel('n:q4_k');
    expect(result).toEqual({ status: 'failed', message: `${t('errors.kernel.refused')} pulls are not supported` });
    expect(store.snapshot().error).toBe(result.status === 'failed' ? result.message : null);
    store.beginTransfer('n:q4_k', 'gen-1');
    expect(await orchestrator.handleInstallModel('n:q4_k')).toEqual({ status: 'failed', message: t('models.installInProgress') });
  });

  it('after a kernel restart the old transfer shows canceled and the new kernel’s download reappears', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const next: DaemonEndpoint = { url: 'http://127.0.0.1:7001', token: 'gen-2', pid: 11 };
    const { fetch } = kernel({
      'POST /v1/models/n%3Aq4_k/pull': [() => json(job({ pull: 'n:q4_k' }))],
      'GET /v1/models/pull/j1': [() => json(job({ pull: 'n:q4_k', bytes_done: 10 }))],
      'GET /v1/models/pulls': [() => json({ jobs: [job({ job_id: 'j9', pull: 'n:q4_k', bytes_done: 400 }), job({ job_id: 'j8', pull: 'm:q4_k', state: 'interrupted' })] })],
    });
    const { orchestrator, store, restart } = setup(fetch);
    const first = orchestrator.handleInstallModel('n:q4_k');
    await vi.advanceTimersByTimeAsync(600);
    restart(next);
    await vi.advanceTimersByTimeAsync(600);
    expect((await first).status).toBe('canceled');
    await orchestrator.resumeActivePulls(next);
    expect(store.getTransfer('n:q4_k')).toMatchObject({ generation: 'gen-2', snapshot: { jobId: 'j9', bytesDone: 400 } });
    expect(store.getTransfer('m:q4_k')).toMatchObject({ generation: 'gen-2', awaitingResume: true });
  });

  // A job the kernel reports as failed in its first answer is a failed install, not a success.
  it.each([
    ['the pull request', { 'POST /v1/models/n%3Aq4_k/pull': [() => json(job({ pull: 'n:q4_k', state: 'failed', error: 'disk full' }))] }, false],
    ['the read after a resume', { 'POST /v1/models/pull/j7/resume': [() => json(job({ job_id: 'j7', pull: 'n:q4_k' }))], 'GET /v1/models/pull/j7': [() => json(job({ job_id: 'j7', pull: 'n:q4_k', state: 'failed', error: 'disk full' }))] }, true],
  ])('a job failed in %s is reported as a failure', async (_, routes, resume) => {
    const listed = { 'GET /v1/models/pulls': [() => json({ jobs: [job({ job_id: 'j7', pull: 'n:q4_k', state: 'paused', bytes_done: 300 })] })] };
    const { fetch } = kernel({ ...listed, ...routes });
    const { orchestrator, store, defaults } = setup(fetch);
    if (resume) await orchestrator.resumeActivePulls(ENDPOINT);
    const result = await (resume ? orchestrator.handleResumeModelTransfer('n:q4_k') : orchestrator.handleInstallModel('n:q4_k'));
    expect(result).toMatchObject({ status: 'failed' });
    expect(store.snapshot().error).toBe(result?.status === 'failed' ? result.message : 'none');
    expect(defaults).toEqual([]);
    expect(store.hasAnyTransfer()).toBe(false);
  });

  it('a job the kernel reports cancelled ends as cancelled, not as a failed download', async () => {
    const body = `data: ${JSON.stringify(job({ pull: 'n:q4_k', bytes_done: 500 }))}\n\ndata: ${JSON.stringify(job({ pull: 'n:q4_k', state: 'canceled' }))}\n\n`;
    const { fetch } = kernel({ 'POST /v1/models/n%3Aq4_k/pull': [() => json(job({ pull: 'n:q4_k' }))], 'GET /v1/models/pull/j1/events': [() => new Response(body)] });
    const { orchestrator, store } = setup(fetch);
    expect(await orchestrator.handleInstallModel('n:q4_k')).toMatchObject({ status: 'canceled' });
    expect(store.snapshot().error).toBeNull();
  });

  // The kernel is slow to answer the first pull; the user cancels it and installs again. The
  // first answers while the second waits for its own answer, or after the stall window.
  it.each([
    ['its late end', false, 1_000, null],
    ['its stall watchdog', true, 15_000, 'j2'],
  ])('a cancelled install leaves the next install of its pull alone: %s', async (_, secondAnswers, wait, shown) => {
    vi.useFakeTimers();
    let answerFirst!: (r: Response) => void;
    const second = () => (secondAnswers ? json(job({ job_id: 'j2', pull: 'n:q4_k' })) : new Promise<Response>(() => undefined));
    const { fetch } = kernel({
      'POST /v1/models/n%3Aq4_k/pull': [() => new Promise<Response>((r) => (answerFirst = r)), second],
      'GET /v1/models/pull/j2/events': [() => new Promise<Response>(() => undefined)],
      'POST /v1/models/pull/j1/cancel': [() => json(job({ pull: 'n:q4_k', state: 'canceled' }))],
    });
    const { orchestrator, store } = setup(fetch);
    const cancelled = orchestrator.handleInstallModel('n:q4_k');
    await vi.advanceTimersByTimeAsync(0);
    await orchestrator.handleCancelModelTransfer('n:q4_k');
    void orchestrator.handleInstallModel('n:q4_k');
    await vi.advanceTimersByTimeAsync(wait);
    answerFirst(json(job({ pull: 'n:q4_k' })));
    expect((await cancelled).status).toBe('canceled');
    expect(store.getTransfer('n:q4_k')?.snapshot?.jobId ?? null).toBe(shown);
    expect(store.getTransfer('n:q4_k')).toBeDefined();
    expect(store.snapshot().error).toBeNull();
  });

  // A stopped job is offered where the page shows its pull: in the store or as an installed pack.
  // One of a model the store does not offer (pulled from the command line) has no row to resume
  // or cancel it from, and would count as a running download for good.
  it('a stopped job without a row on the page is not offered', async () => {
    const hidden = readCatalog({ models: [{ id: 'h', public: false, quants: [{ quant: 'q4_k', pull: 'h:q4_k' }, { quant: 'q8_0', pull: 'h:q8_0' }] }] }, {}).models;
    const onDisk = [{ modelId: 'h', pull: 'h:q8_0', quant: 'q8_0', suffix: null, filename: null, sizeBytes: null, sha256: null, source: null, displayName: null }];
    const list = buildModelList([...catalogue, ...hidden], onDisk, null, 12);
    const jobs = [
      job({ job_id: 'j1', pull: 'h:q4_k', state: 'paused' }),
      job({ job_id: 'j2', pull: 'x:q8_0', state: 'paused' }),
      job({ job_id: 'j3', pull: 'h:q8_0', state: 'failed' }),
      job({ job_id: 'j4', pull: 'n:q4_k', state: 'paused' }),
    ];
    const { fetch } = kernel({ 'GET /v1/models/pulls': [() => json({ jobs })] });
    const { orchestrator, store } = setup(fetch, { models: () => list });
    await orchestrator.resumeActivePulls(ENDPOINT);
    expect([...store.snapshot().transfers].map(([pull, transfer]) => [pull, transfer.awaitingResume])).toEqual([
      ['h:q8_0', true],
      ['n:q4_k', true],
    ]);
  });

  it('no word from the kernel for 15 s lets the view go with a stall notice', async () => {
    vi.useFakeTimers();
    const { fetch } = kernel({ 'POST /v1/models/n%3Aq4_k/pull': [() => new Promise<Response>(() => undefined)] });
    const { orchestrator, store } = setup(fetch);
    void orchestrator.handleInstallModel('n:q4_k');
    await vi.advanceTimersByTimeAsync(14_000);
    expect(store.hasAnyTransfer()).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.hasAnyTransfer()).toBe(false);
    expect(store.snapshot().error).toBe('This download seems stuck. Please try again.');
  });

  // A job the kernel stopped (paused at its shutdown, failed on the network) keeps its bytes and
  // is offered again; a finished or cancelled one is not, nor one that a later job of its pull
  // finished.
  it.each(['paused', 'failed'])('a %s job resumes on its kernel; a cancel of a known job asks the kernel to cancel it', async (stopped) => {
    const { fetch, seen } = kernel({
      'GET /v1/models/pulls': [
        () =>
          json({
            jobs: [
              job({ job_id: 'j7', pull: 'n:q4_k', state: stopped, bytes_done: 300 }),
              job({ job_id: 'j5', pull: 'x:q8_0', state: 'completed', bytes_done: 1000, installed: { pull: 'x:q8_0' } }),
              job({ job_id: 'j4', pull: 'y:q8_0', state: 'already_installed' }),
              job({ job_id: 'j3', pull: 'z:q8_0', state: 'canceled' }),
              job({ job_id: 'j2', pull: 'w:q8_0', state: stopped, bytes_done: 300 }),
              job({ job_id: 'j6', pull: 'w:q8_0', state: 'completed', bytes_done: 1000, installed: { pull: 'w:q8_0' } }),
            ],
          }),
      ],
      'POST /v1/models/pull/j7/resume': [() => json(job({ job_id: 'j7', pull: 'n:q4_k', bytes_done: 300 }))],
      'GET /v1/models/pull/j7': [() => json(job({ job_id: 'j7', pull: 'n:q4_k', state: 'completed', bytes_done: 1000, installed: { pull: 'n:q4_k' } }))],
      'POST /v1/models/pull/j9/cancel': [() => json(job({ job_id: 'j9', state: 'canceled' }))],
    });
    const { orchestrator, store } = setup(fetch);
    await orchestrator.resumeActivePulls(ENDPOINT);
    expect(store.getTransfer('n:q4_k')).toMatchObject({ awaitingResume: true, snapshot: { jobId: 'j7' } });
    expect([...store.snapshot().transfers.keys()]).toEqual(['n:q4_k']);
    expect((await orchestrator.handleResumeModelTransfer('n:q4_k'))!.status).toBe('installed');
    expect(seen).toContain('POST /v1/models/pull/j7/resume');

    store.beginTransfer('x:q8_0', 'gen-1');
    store.recordSnapshot(snap({ job_id: 'j9', pull: 'x:q8_0' }), 'gen-1');
    await orchestrator.handleCancelModelTransfer('x:q8_0');
    expect(seen.at(-1)).toBe('POST /v1/models/pull/j9/cancel');
    expect(store.getTransfer('x:q8_0')).toBeUndefined();
  });
});
