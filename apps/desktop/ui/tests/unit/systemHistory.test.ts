import { describe, expect, it } from 'vitest';
import { readPreflight, readRelease, readRenewal, STORE_MAX_BYTES } from '../../src/app/history/derivedPreflight';
import { deleteOrchestrated, getSystemHistory, listSystemHistory, readDeletionResult } from '../../src/app/history/systemHistory';
import { claimMediaGrant, offeredMediaGrant, readMediaGrant } from '../../src/app/mediaGrant';
import { installFakeShell } from './fakeShell';

const record = { id: 's1', revision: 2, model: 'apple-speech', createdAtMs: 0, sourceName: 'Memo', language: 'en' };

describe('system text history', () => {
  it('lists with a trimmed search, blank as null, and maps the entries', async () => {
    const calls = installFakeShell(() => ({ entries: [{ ...record, preview: 'hi' }], total: 1 }));
    const page = await listSystemHistory({ search: '  ', limit: 50, offset: 0 });
    expect(calls[0]!.args).toEqual({ request: { search: null, limit: 50, offset: 0 } });
    expect(page).toEqual({
      total: 1,
      entries: [
        {
          id: 's1',
          kind: 'file',
          model: 'apple-speech',
          createdAt: '1970-01-01T00:00:00.000Z',
          sourceName: 'Memo',
          preview: 'hi',
          formats: ['text', 'markdown', 'json'],
          outputFormat: 'text',
          durationMs: null,
          provenance: 'system_owned',
          language: 'en',
          revision: 2,
          storage: 'desktop',
        },
      ],
    });
  });

  // White space as the desktop's store and the kernel trim it: U+0085 is, U+FEFF is not.
  it.each([
    ['\u0085 talk\u3000', 'talk'],
    ['\u0085', null],
    ['\uFEFF', '\uFEFF'],
  ])('sends the search %j as %j', async (search, sent) => {
    const calls = installFakeShell(() => ({ entries: [], total: 0 }));
    await listSystemHistory({ search, limit: 50, offset: 0 });
    expect(calls[0]!.args).toEqual({ request: { search: sent, limit: 50, offset: 0 } });
  });

  it('reads a full record as a plain-text detail with a 240-character preview', async () => {
    const text = `  ${'a'.repeat(300)}  `;
    installFakeShell(() => ({ ...record, text }));
    const detail = await getSystemHistory('s1');
    expect(detail.preview).toBe('a'.repeat(240));
    expect(detail.transcript).toEqual({
      responseFormat: 'text',
      rawText: text,
      previewText: 'a'.repeat(240),
      contentType: 'text/plain; charset=utf-8',
    });
    expect([detail.segments, detail.subtitleCues, detail.timelineQuality]).toEqual([[], [], null]);
  });

  it('trims a detail preview as the desktop store trims its own', async () => {
    installFakeShell(() => ({ ...record, text: '\u0085a\uFEFF\u3000' }));
    expect((await getSystemHistory('s1')).preview).toBe('a\uFEFF');
  });

  it('sends the orchestrated deletion and passes its refusal on unchanged', async () => {
    const calls = installFakeShell(() => ({ sourceDeleted: true, derivedDeleted: 0, retryPending: false }));
    await deleteOrchestrated({ id: 'h1', storage: 'daemon', revision: 3 });
    expect(calls[0]).toEqual({ cmd: 'history_delete_orchestrated', args: { request: { id: 'h1', storage: 'daemon', revision: 3 } } });
    installFakeShell(() => {
      throw 'Command history_delete_orchestrated is not available.';
    });
    await expect(deleteOrchestrated({ id: 'h1', storage: 'desktop', revision: 3 })).rejects.toBe('Command history_delete_orchestrated is not available.');
  });

  it.each([
    [null],
    [{ sourceDeleted: 'yes', derivedDeleted: 0, retryPending: false }],
    [{ sourceDeleted: true, derivedDeleted: -1, retryPending: false }],
    [{ sourceDeleted: true, derivedDeleted: 0.5, retryPending: false }],
    [{ sourceDeleted: true, derivedDeleted: 0 }],
  ])('refuses the deletion result %j', (value) => {
    expect(() => readDeletionResult(value)).toThrow('The history deletion orchestrator returned an invalid result.');
  });
});

describe('replies the History page relies on', () => {
  it.each([
    ['a date that is not a number', { ...record, createdAtMs: 'yesterday' }],
    ['a date out of range', { ...record, createdAtMs: 1e20 }],
    ['a negative revision', { ...record, revision: -1 }],
    ['a text that is not text', { ...record, text: 7 }],
    ['no id', { ...record, id: undefined }],
  ])('a record with %s is refused, in the list and as a detail', async (_, bad) => {
    installFakeShell((cmd) => (cmd === 'system_text_history_list' ? { entries: [record, bad], total: 2 } : bad));
    await expect(listSystemHistory({ limit: 50, offset: 0 })).rejects.toThrow('The application answered system_text_history_list with an unexpected reply');
    await expect(getSystemHistory('s1')).rejects.toThrow('The application answered system_text_history_get with an unexpected reply');
  });

  it('a list without a count is refused', async () => {
    installFakeShell(() => ({ entries: [record] }));
    await expect(listSystemHistory({ limit: 50, offset: 0 })).rejects.toThrow('unexpected reply');
  });
});

describe('media grants', () => {
  const grant = { id: 'g1', path: '/m/a.wav', displayName: 'a.wav', sizeBytes: 10 };
  it.each([
    ['a grant', grant, grant],
    ['an empty id', { ...grant, id: '' }, undefined],
    ['a size given as text', { ...grant, sizeBytes: '10' }, undefined],
    ['a negative size', { ...grant, sizeBytes: -1 }, undefined],
    ['no path', { ...grant, path: null }, undefined],
    ['a list', [grant], undefined],
  ])('%s reads as %o', (_, reply, read) => expect(readMediaGrant(reply)).toEqual(read));

  it('a claimed grant must be one; an offered one may be null', async () => {
    installFakeShell((cmd) => (cmd === 'paste_clipboard_media_grant' ? null : { id: 'g1' }));
    await expect(offeredMediaGrant('paste_clipboard_media_grant')).resolves.toBeNull();
    await expect(claimMediaGrant('claim_dropped_media_grant', { path: '/m/a.wav' })).rejects.toThrow('unexpected reply');
  });
});

describe('derived store reservations', () => {
  const now = 1_000_000;
  const token = `reservation-v1-${'ab'.repeat(32)}`;
  const granted = { ok: true, existingRecords: 1, projectedRecords: 2, estimatedBytes: 10, maxBytes: STORE_MAX_BYTES, reservationToken: token, expiresAtMs: now + 30_000 };
  const refused = { ok: false, existingRecords: 1, projectedRecords: 1, estimatedBytes: 0, maxBytes: STORE_MAX_BYTES, errorCode: 'resource_limit' };

  it('accepts a granted and a refused preflight', () => {
    expect(readPreflight(granted, now)).toEqual(granted);
    expect(readPreflight(refused, now)).toEqual(refused);
  });

  it.each([
    ['another byte limit', { ...granted, maxBytes: 1 << 20 }],
    ['an expiry 60 s ahead', { ...granted, expiresAtMs: now + 60_000 }],
    ['an expiry already past', { ...granted, expiresAtMs: now }],
    ['a token of another form', { ...granted, reservationToken: `reservation-v1-${'AB'.repeat(32)}` }],
    ['fewer projected than existing records', { ...granted, projectedRecords: 0 }],
    ['an error code on success', { ...granted, errorCode: 'resource_limit' }],
    ['a token on refusal', { ...refused, reservationToken: token }],
    ['another error code', { ...refused, errorCode: 'disk_full' }],
    ['an unknown field', { ...granted, extra: 1 }],
  ])('refuses a preflight with %s', (_name, reply) => {
    expect(() => readPreflight(reply, now)).toThrow('The derived text preflight returned an invalid result.');
  });

  it.each([
    [{ ok: true, expiresAtMs: now + 1 }, true],
    [{ ok: false }, true],
    [{ ok: true }, false],
    [{ ok: false, expiresAtMs: now + 1 }, false],
    [{ ok: true, expiresAtMs: now + 30_001 }, false],
  ])('renewal %j is accepted: %s', (reply, accepted) => {
    const read = () => readRenewal(reply, now);
    if (accepted) expect(read()).toEqual(reply);
    else expect(read).toThrow('The derived text reservation renewal returned an invalid result.');
  });

  it('a release is a boolean', () => {
    expect(readRelease(false)).toBe(false);
    expect(() => readRelease('true')).toThrow('The derived text reservation release returned an invalid result.');
  });
});
