import { afterEach, describe, expect, it, vi } from 'vitest';
import { LAST_SERVED_KEY, parseServedModels, pollServedIdentity, readLastServed, servedChip, servedModelForSession, servedModelNamed, type ServedSnapshot } from '../../src/app/remote/servedIdentity';

describe('served model identity', () => {
  it.each([
    [500, '{}', { kind: 'unreachable', reason: 'Remote GET /v1/models returned HTTP 500.' }],
    [200, 'nope', { kind: 'unreachable', reason: 'Remote GET /v1/models was not JSON.' }],
    [200, '{"data":{}}', { kind: 'unreachable', reason: 'Remote GET /v1/models data was not a list.' }],
    [200, '{"data":[]}', { kind: 'unbound' }],
    [200, '{"data":[{"id":"a"},{"id":"b"}]}', { kind: 'unreachable', reason: 'Remote GET /v1/models listed 2 ids; native handshake requires 0 or 1.' }],
    [200, '{"data":[{"id":"  "}]}', { kind: 'unreachable', reason: 'Remote GET /v1/models id was empty.' }],
    [200, '{"data":[{"id":" whisper ","pull":"whisper"}]}', { kind: 'served', id: 'whisper', pull: null }],
    [200, '{"data":[{"id":"w","pull":"vestral/w:q8"}]}', { kind: 'served', id: 'w', pull: 'vestral/w:q8' }],
  ])('reads HTTP %i %s', (status, body, snapshot) => {
    expect(parseServedModels(status, body)).toEqual(snapshot);
  });

  it('shows the last served model as unverified while the server cannot be reached', () => {
    const down: ServedSnapshot = { kind: 'unreachable', reason: 'x' };
    expect(servedChip(down, { id: 'w', pull: 'vestral/w:q8' })).toEqual({ model: 'vestral/w:q8', badge: 'models.unverifiedBadge', fallback: 'models.serverUnreachable' });
    expect(servedChip({ kind: 'served', id: 'w', pull: null }, null)).toEqual({ model: 'w', badge: null, fallback: null });
    expect(servedChip({ kind: 'unbound' }, null).fallback).toBe('models.serverNoBound');
  });

  it('ignores a stored last identity of the wrong shape', () => {
    localStorage.setItem(LAST_SERVED_KEY, JSON.stringify({ id: 3, pull: null }));
    expect(readLastServed()).toBeNull();
    localStorage.setItem(LAST_SERVED_KEY, JSON.stringify({ id: 'w', pull: null }));
    expect(readLastServed()).toEqual({ id: 'w', pull: null });
  });

  it('names the served model for a session, or fails with the reason', async () => {
    await expect(servedModelForSession(async () => ({ kind: 'served', id: 'w', pull: 'p' }))).resolves.toBe('w');
    await expect(servedModelForSession(async () => ({ kind: 'unbound' }))).rejects.toMatchObject({ message: 'models.serverEmpty' });
    await expect(servedModelForSession(async () => ({ kind: 'disconnected' }))).rejects.toMatchObject({ name: 'ServedIdentityError' });
    const t = (key: string) => (key === 'models.serverUnreachable' ? 'Last used · can\'t verify now' : key);
    await expect(servedModelNamed(t, async () => ({ kind: 'unreachable', reason: 'HTTP 502' }))).rejects.toMatchObject({ message: "Last used · can't verify now", diagnostic: 'HTTP 502' });
  });
});

describe('polling the served identity', () => {
  afterEach(() => vi.useRealTimers());

  it('drops a reply that arrives after the mode changed, and stores a served one', async () => {
    vi.useFakeTimers();
    let answer = (_: ServedSnapshot) => undefined as void;
    const published: ServedSnapshot[] = [];
    const stop = pollServedIdentity('host', (s) => published.push(s), () => new Promise((resolve) => (answer = resolve)));
    stop();
    answer({ kind: 'served', id: 'late', pull: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(published).toEqual([]);
    const again = pollServedIdentity('client', (s) => published.push(s), async () => ({ kind: 'served', id: 'w', pull: null }));
    await vi.advanceTimersByTimeAsync(4000);
    again();
    expect(published).toEqual([
      { kind: 'served', id: 'w', pull: null },
      { kind: 'served', id: 'w', pull: null },
    ]);
    expect(readLastServed()).toEqual({ id: 'w', pull: null });
  });

  it('publishes a reply slower than the period unless a later one was published first', async () => {
    vi.useFakeTimers();
    const answers: Array<(s: ServedSnapshot) => void> = [];
    const published: ServedSnapshot[] = [];
    const stop = pollServedIdentity('client', (s) => published.push(s), () => new Promise((resolve) => answers.push(resolve)));
    await vi.advanceTimersByTimeAsync(8000);
    expect(answers).toHaveLength(3);
    answers[0]!({ kind: 'unreachable', reason: 'timed out' });
    answers[2]!({ kind: 'served', id: 'new', pull: null });
    await vi.advanceTimersByTimeAsync(0);
    answers[1]!({ kind: 'unbound' });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    expect(published).toEqual([{ kind: 'unreachable', reason: 'timed out' }, { kind: 'served', id: 'new', pull: null }]);
  });
});
