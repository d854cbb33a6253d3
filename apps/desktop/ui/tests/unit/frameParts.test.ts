// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { busySummary } from '../../src/app/busySummary';
import { thumbGeometry } from '../../src/app/ScrollIndicator';
import { privacyLine } from '../../src/app/Sidebar';
import { remoteModeFrom } from '../../src/app/useRemoteMode';
import { translate } from '../../src/shared';

describe('busy summary', () => {
  const none = { transcription: false, dictation: false, live: false, transfer: false };
  it.each([
    ['en', none, null],
    ['en', { ...none, live: true, transfer: true }, 'an active live-captions session, a model download'],
    ['zh-CN', { ...none, transcription: true, dictation: true }, `${translate('zh-CN', 'busy.transcription')}、${translate('zh-CN', 'busy.dictation')}`],
  ])('%s %j', (locale, flags, text) => expect(busySummary(flags, locale, (k) => translate(locale, k))).toBe(text));
});

describe('remote mode and the privacy line', () => {
  const client = { host: 'h', server_fingerprint: 'f', device_id: 'd', credential_ref: 'c' };
  it.each([
    [null, 'local', false, 'nav.privacy'],
    [{ role: 'server' }, 'server', false, 'nav.privacyServer'],
    [{ role: 'client', client }, 'client', true, 'nav.privacyClient'],
    [{ role: 'client', client: { ...client, host: ' ' } }, 'client', false, 'nav.privacyClient'],
    [{ role: 'relay' }, 'local', false, 'nav.privacy'],
  ])('%j', (state, role, paired, key) => {
    const mode = remoteModeFrom(state);
    expect([mode.role, mode.pairedClient, privacyLine(mode).key]).toEqual([role, paired, key]);
  });
});

describe('scroll indicator', () => {
  it.each([
    [0, 500, 500, null],
    [0, 1000, 500, { top: 0, height: 250 }],
    [500, 1000, 500, { top: 250, height: 250 }],
    [9000, 100000, 500, { top: 472 * (9000 / 99500), height: 28 }],
  ])('scrolled %i of %i in %i', (top, scroll, client, thumb) => expect(thumbGeometry(top, scroll, client)).toEqual(thumb));
});
