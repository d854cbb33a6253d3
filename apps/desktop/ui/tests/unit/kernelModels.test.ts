// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  controlPull,
  DaemonClientError,
  deleteModel,
  importLocalModel,
  listActivePulls,
  listLocalModels,
  modelToRun,
  noModelReason,
  readDefaultModel,
  readPullSnapshot,
  startPull,
  type FetchLike,
} from '../../src/shared/kernel';

const BASE = 'http://127.0.0.1:7000';
const pack = {
  model_id: 'whisper-tiny',
  display_name: 'Whisper Tiny',
  quant: 'f16',
  suffix: '',
  pull: ' whisper-tiny:f16 ',
  filename: 'a.vstr',
  path: '/m/a.vstr',
  url: '',
  hf_revision: '',
  sha256: 'ab',
  size_bytes: 10,
  installed_at_unix_seconds: 1,
};

// A scripted kernel: records each request and answers with the given status and body.
function kernel(status: number, body: unknown) {
  const seen: { url: string; method: string; body: string | null }[] = [];
  const fetch: FetchLike = async (url, init) => {
    seen.push({ url, method: init?.method ?? 'GET', body: (init?.body as string | undefined) ?? null });
    return new Response(status === 204 ? null : typeof body === 'string' ? body : JSON.stringify(body), { status });
  };
  return { fetch, seen };
}

const failure = async (p: Promise<unknown>) => {
  try {
    await p;
  } catch (error) {
    return error as DaemonClientError;
  }
  throw new Error('did not fail');
};

describe('default model reply', () => {
  it.each([
    [{ object: 'model.default', pack, activation: 'pending' }, { status: 'installed', activation: 'unavailable' }],
    [{ object: 'model.default', default_model: 'big', pack: null }, { status: 'not_installed', activation: 'unavailable' }],
    [{ object: 'model.default', default_model_status: 'bogus' }, { status: 'unset' }],
    [{ object: 'model.default', default_model_status: 'unset', pack, activation: 'committed' }, { status: 'unset', activation: 'committed' }],
  ])('%j reads as %j', (reply, expected) => expect(readDefaultModel(reply)).toMatchObject(expected));

  it.each([
    [{ object: 'model.list' }, 'Default model response was not valid JSON.', undefined],
    [{ object: 'model.default', default_pull: 3 }, 'Default model response was not valid JSON.', 'default_pull must be a string when present.'],
    [{ object: 'model.default', pack: { ...pack, quant: ' ' } }, 'Default model response contained an invalid installed pack.', undefined],
    [{ object: 'model.default', pack: { ...pack, size_bytes: '10' } }, 'Default model response contained an invalid installed pack.', undefined],
  ])('%j is refused with %s', (reply, message, diagnostic) => {
    let error: DaemonClientError | undefined;
    try {
      readDefaultModel(reply);
    } catch (e) {
      error = e as DaemonClientError;
    }
    expect(error?.message).toBe(message);
    if (diagnostic) expect(error?.diagnostic).toBe(diagnostic);
  });

  it('the model to run is the pack pull, else the default pull; the reason names a missing default', () => {
    const info = readDefaultModel({ object: 'model.default', pack, default_pull: 'x' });
    expect(modelToRun(info)).toBe('whisper-tiny:f16');
    expect(modelToRun({ ...info, pack: { ...info.pack!, pull: ' ' } })).toBe('x');
    const missing = readDefaultModel({ object: 'model.default', default_model: 'big' });
    expect([modelToRun(missing), noModelReason(missing)]).toEqual(['', { reason: 'not_installed', model: 'big' }]);
    expect(noModelReason(readDefaultModel({ object: 'model.default' }))).toEqual({ reason: 'unset' });
  });
});

describe('installed models and imports', () => {
  it('lists installed entries and refuses a list with a bad entry', async () => {
    const ok = kernel(200, { object: 'list', data: [{ model_id: 'a', pull: 'a:q4', size_bytes: 5 }] });
    expect(await listLocalModels(BASE, ok.fetch)).toMatchObject([{ modelId: 'a', pull: 'a:q4', sizeBytes: 5, quant: null }]);
    const bad = await failure(listLocalModels(BASE, kernel(200, { object: 'list', data: [{ model_id: 'a' }] }).fetch));
    expect([bad.message, bad.diagnostic]).toEqual(['Installed model entry was not valid JSON.', 'Invalid installed model entry: {"model_id":"a"}']);
    const notList = await failure(listLocalModels(BASE, kernel(200, 'oops').fetch));
    expect(notList.message).toBe('Local models response was not valid JSON.');
  });

  it('imports by path and deletes by encoded id', async () => {
    const k = kernel(200, { object: 'model.local_import', installed: { model_id: 'w', pull: 'w:f16' } });
    expect(await importLocalModel(BASE, '/tmp/w.vstr', k.fetch)).toMatchObject({ modelId: 'w' });
    expect(k.seen[0]).toEqual({ url: `${BASE}/v1/models/local/import`, method: 'POST', body: '{"path":"/tmp/w.vstr"}' });
    const wrong = await failure(importLocalModel(BASE, '/tmp/w.vstr', kernel(200, { object: 'other' }).fetch));
    expect(wrong.diagnostic).toBe('Expected local import response, got: {"object":"other"}');
    const del = kernel(204, '');
    await deleteModel(BASE, 'org/model:q4', del.fetch);
    expect(del.seen[0]).toMatchObject({ url: `${BASE}/v1/models/org%2Fmodel%3Aq4`, method: 'DELETE' });
  });

  it('refuses a base that is not loopback http before any request', async () => {
    const k = kernel(200, {});
    expect((await failure(listLocalModels('http://example.com:80', k.fetch))).message).toBe('Daemon URL must point to this computer.');
    expect((await failure(listLocalModels('https://127.0.0.1:1', k.fetch))).message).toBe('Daemon URL must start with http://.');
    expect(k.seen).toEqual([]);
  });
});

describe('transfers', () => {
  const snap = { job_id: 'j1', state: 'downloading', model_id: 'm', pull: 'm:q4', bytes_done: 1, bytes_total: 2 };
  it.each([
    [404, [], []],
    [405, 'nope', []],
    [200, { jobs: [snap] }, [{ jobId: 'j1', state: 'downloading' }]],
  ])('active pulls answered %i', async (status, body, jobs) => {
    expect(await listActivePulls(BASE, kernel(status, body).fetch)).toMatchObject(jobs);
  });

  it('a pull list or snapshot of the wrong shape fails whole', async () => {
    const list = await failure(listActivePulls(BASE, kernel(200, { jobs: 'x' }).fetch));
    expect([list.message, list.diagnostic]).toEqual(['Active pulls response was not valid JSON.', 'Expected {jobs:[...]}, got: {"jobs":"x"}']);
    expect(() => readPullSnapshot({ ...snap, job_id: undefined })).toThrow('Pull job response was not valid JSON.');
    const mixed = await failure(listActivePulls(BASE, kernel(200, { jobs: [snap, { ...snap, bytes_done: 'x' }] }).fetch));
    expect(mixed.message).toBe('Pull job response was not valid JSON.');
  });

  it('a snapshot reads its optional fields', () => {
    expect(readPullSnapshot({ ...snap, control_requested: 'cancel', speed_bps: 10, installed: { pull: 'm:q4' }, error: 'e' })).toMatchObject({
      cancelRequested: true,
      speedBps: 10,
      etaS: null,
      installedPull: 'm:q4',
      error: 'e',
    });
  });

  it('starts with the licence answer and controls a job by its encoded id', async () => {
    const k = kernel(200, snap);
    await startPull(BASE, 'org/m:q4', true, k.fetch);
    await controlPull(BASE, 'j/1', 'cancel', k.fetch);
    expect(k.seen.map((s) => [s.method, s.url, s.body])).toEqual([
      ['POST', `${BASE}/v1/models/org%2Fm%3Aq4/pull`, '{"accept_license":true}'],
      ['POST', `${BASE}/v1/models/pull/j%2F1/cancel`, null],
    ]);
  });
});
