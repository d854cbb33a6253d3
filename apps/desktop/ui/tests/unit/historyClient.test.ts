// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { HistoryClient, historyListPath } from '../../src/app/history/client';

const BASE = 'http://127.0.0.1:5000';
const detail = { id: 'h1', kind: 'file', model: 'm', created_at: '2026-12-17T08:00:00Z', revision: 4 };

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
}

// Answers each request with the next scripted reply.
function scripted(replies: { status: number; body: unknown; etag?: string }[]) {
  const sent: Sent[] = [];
  const fetch = async (url: string, init?: RequestInit) => {
    sent.push({ url, method: init?.method ?? 'GET', headers: (init?.headers ?? {}) as Record<string, string>, body: init?.body as string });
    const reply = replies.shift()!;
    const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
    return new Response(text, { status: reply.status, headers: reply.etag ? { etag: reply.etag } : {} });
  };
  return { sent, client: new HistoryClient(BASE, fetch) };
}

describe('history client', () => {
  it.each([
    [{}, '/v1/history'],
    [{ search: '  ' }, '/v1/history'],
    [{ search: ' a b ', kind: 'live', limit: 50, offset: 100 }, '/v1/history?search=a+b&kind=live&limit=50&offset=100'],
    // White space is the kernel's: U+0085 is, U+FEFF is not.
    [{ search: '\u0085a\u0085' }, '/v1/history?search=a'],
    [{ search: '\u0085' }, '/v1/history'],
    [{ search: '\uFEFF' }, '/v1/history?search=%EF%BB%BF'],
  ] as const)('lists with %j at %s', (query, path) => {
    expect(historyListPath(query)).toBe(path);
  });

  it('asks for a detail by its encoded id', async () => {
    const { sent, client } = scripted([{ status: 200, body: detail }]);
    expect((await client.detail('a/b c')).id).toBe('h1');
    expect(sent[0]!.url).toBe(`${BASE}/v1/history/a%2Fb%20c`);
  });

  it('repeats a speaker assignment once with the current revision after a conflict', async () => {
    const { sent, client } = scripted([
      { status: 409, body: { error: { message: 'stale' } } },
      { status: 200, body: detail, etag: 'W/"9"' },
    ]);
    const outcome = await client.putSpeakerAssignments('h1', [{ speaker_label: 'S1', person_id: null }], '"3"', async () => '8');
    expect(sent.map((s) => s.headers['If-Match'])).toEqual(['"3"', '"8"']);
    expect(outcome.revision).toBe('9');
    expect(outcome.etag).toBe('W/"9"');
  });

  it('reports a second conflict, and keeps the detail revision when the tag holds a letter', async () => {
    const twice = scripted([
      { status: 409, body: 'stale' },
      { status: 409, body: 'still stale' },
    ]);
    await expect(twice.client.putSpeakerAssignments('h1', [], '3', async () => '4')).rejects.toThrow('Daemon returned HTTP 409.');
    const lettered = scripted([{ status: 200, body: detail, etag: '"4a"' }]);
    expect((await lettered.client.putSpeakerAssignments('h1', [], undefined)).revision).toBe('4');
    expect(lettered.sent[0]!.headers['If-Match']).toBeUndefined();
  });

  it.each([
    ['the entity tag', { status: 200, body: {}, etag: '"12"' }, '12'],
    ['the JSON revision', { status: 200, body: { revision: 13 } }, '13'],
    ['a quoted JSON revision', { status: 200, body: { revision: '"14"' } }, '14'],
    ['nothing', { status: 200, body: 'ok' }, undefined],
  ])('takes the replaced transcript revision from %s', async (_name, reply, revision) => {
    const { sent, client } = scripted([reply]);
    expect(await client.replaceTranscript('h1', '{"text":"t","segments":[{"text":"t"}],"extra":1}', '11')).toBe(revision);
    expect(JSON.parse(sent[0]!.body!)).toEqual({ text: 't', segments: [{ text: 't' }], subtitle_cues: [] });
    expect(sent[0]!.headers['If-Match']).toBe('"11"');
  });

  it('refuses a refined body that is not JSON and reports a refused replacement', async () => {
    const { client } = scripted([{ status: 412, body: { error: { message: 'revision mismatch' } } }]);
    await expect(client.replaceTranscript('h1', '{', '1')).rejects.toThrow('Refined transcript was not valid JSON.');
    await expect(client.replaceTranscript('h1', '{}', '1')).rejects.toMatchObject({
      message: 'Could not save the refined timeline to History (HTTP 412).',
      diagnostic: 'revision mismatch',
    });
  });
});
