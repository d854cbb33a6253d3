// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { controlRemoteRun, controlRun, pollProgress } from '../../src/app/transcribe/runControl';

const BASE = 'http://127.0.0.1:5000';

function answering(replies: Record<string, { status: number; body: string }>) {
  const asked: string[] = [];
  const fetch = async (url: string, init?: RequestInit) => {
    const path = url.slice(BASE.length);
    asked.push(`${init?.method} ${path}`);
    const reply = replies[path];
    if (!reply) throw new TypeError('connection refused');
    return new Response(reply.body, { status: reply.status });
  };
  return { asked, fetch };
}

describe('progress polls', () => {
  it('falls back to the global progress when the per-run route answers 404', async () => {
    const { asked, fetch } = answering({
      '/v1/audio/transcriptions/a%20b/progress': { status: 404, body: '' },
      '/v1/audio/transcriptions/progress': { status: 200, body: '{"fraction":0.5}' },
    });
    expect(await pollProgress(BASE, 'a b', fetch)).toEqual({ fraction: 0.5 });
    expect(asked).toEqual(['GET /v1/audio/transcriptions/a%20b/progress', 'GET /v1/audio/transcriptions/progress']);
  });

  it.each([
    ['another error status', { '/v1/audio/transcriptions/t/progress': { status: 500, body: '{}' } }],
    ['a body that is not JSON', { '/v1/audio/transcriptions/t/progress': { status: 200, body: 'busy' } }],
    ['a JSON array', { '/v1/audio/transcriptions/t/progress': { status: 200, body: '[]' } }],
    ['no connection', {}],
  ])('has no progress this tick on %s', async (_name, replies) => {
    expect(await pollProgress(BASE, 't', answering(replies).fetch)).toBeNull();
  });
});

describe('run control', () => {
  it('posts the action and reads the state', async () => {
    const { asked, fetch } = answering({ '/v1/audio/transcriptions/t/pause': { status: 200, body: '{"id":"t","state":"paused"}' } });
    expect(await controlRun(BASE, 't', 'pause', fetch)).toEqual({ id: 't', state: 'paused' });
    expect(asked).toEqual(['POST /v1/audio/transcriptions/t/pause']);
  });

  it.each([['{"id":"t","state":"stopped"}'], ['{"state":"paused"}'], ['not json']])('refuses the reply %s', async (body) => {
    const { fetch } = answering({ '/v1/audio/transcriptions/t/resume': { status: 200, body } });
    await expect(controlRun(BASE, 't', 'resume', fetch)).rejects.toMatchObject({
      message: 'Daemon control response was not valid JSON.',
      diagnostic: `Expected {id,state}, got: ${body}`,
    });
  });

  it('reports an error status', async () => {
    const { fetch } = answering({ '/v1/audio/transcriptions/t/cancel': { status: 404, body: '{"error":{"message":"no such run"}}' } });
    await expect(controlRun(BASE, 't', 'cancel', fetch)).rejects.toMatchObject({ message: 'Daemon returned HTTP 404.', diagnostic: 'no such run' });
  });
});

describe('remote run control', () => {
  it('relays the action and takes a 2xx answer', async () => {
    const asked: unknown[] = [];
    const run = async (cmd: string, args: Record<string, unknown>) => {
      asked.push([cmd, args]);
      return { status: 200, body: '{"id":"t","state":"paused"}' };
    };
    await expect(controlRemoteRun('t', 'pause', run)).resolves.toBeUndefined();
    expect(asked).toEqual([['remote_compute_control_transcription', { transcriptionId: 't', action: 'pause' }]]);
  });

  it.each([
    ['a refusal', { status: 404, body: '{"error":{"message":"no such run"}}' }, { message: 'Daemon returned HTTP 404.', diagnostic: 'no such run' }],
    ['a redirect', { status: 302, body: '' }, { message: 'Daemon returned HTTP 302.' }],
    ['no status', null, { message: 'Daemon control response was not valid JSON.', diagnostic: 'Expected { status, body }, got: null' }],
  ])('fails on %s', async (_name, reply, failure) => {
    await expect(controlRemoteRun('t', 'resume', async () => reply)).rejects.toMatchObject(failure);
  });
});
