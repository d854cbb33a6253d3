import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { ResultView } from '../../src/app/transcribe/ResultView';
import { readTranscriptBody } from '../../src/app/transcript';
import { translateFileResult } from '../../src/app/transcribe/fileTranslation';
import { DEFAULT_PROFILE_KEY, PROFILES_KEY } from '../../src/app/textTransform/profiles';
import { installFakeShell, settle, type Handler } from './fakeShell';
import { LocaleProvider } from '../../src/shared';

// The kernel's reply body is JSON; what goes to the service is the transcript's text.
const body = JSON.stringify({ text: 'Hello there.', segments: [{ start: 0, end: 1, text: 'Hello there.' }] });
const plain = readTranscriptBody(body);
const saved = { historyId: 'e1', historyRevision: '3', rawText: body };
const run = (current = () => true) => ({ key: 'attempt-1', number: 1, signal: new AbortController().signal, current });

// The stored version as the application answers an append: the request with its id, version and times.
const receipt = (request: Record<string, unknown>) => ({ ...request, id: 'v1', version: 1, content: { kind: 'plain_text', text: request.text }, createdAtMs: 1, completedAtMs: 2 });

function shell(translate: Handler) {
  return installFakeShell((cmd, args) => {
    if (cmd === 'text_provider_translate') return translate(cmd, args);
    if (cmd === 'derived_text_append') return receipt((args as { request: Record<string, unknown> }).request);
    return null;
  });
}

// The application's answers on the timed path: each cue's text comes back in angle brackets.
const token = `reservation-v1-${'b'.repeat(64)}`;
function timedShell() {
  return installFakeShell((cmd, args) => {
    const request = (args as { request: Record<string, unknown> }).request;
    if (cmd === 'text_provider_translate') return { requestId: request.requestId, text: `<${String(request.text)}>` };
    if (cmd === 'derived_text_timed_preflight')
      return { ok: true, existingRecords: 0, projectedRecords: 1, estimatedBytes: 100, maxBytes: 67_108_864, reservationToken: token, expiresAtMs: Date.now() + 20_000 };
    if (cmd === 'derived_text_timed_renew') return { ok: true, expiresAtMs: Date.now() + 20_000 };
    if (cmd === 'derived_text_append') {
      const { reservationToken: _token, ...stored } = request;
      return { ...receipt({ ...stored, text: '' }), content: request.content };
    }
    return null;
  });
}

describe('translating a finished transcript', () => {
  beforeEach(() => localStorage.clear());

  it('translates a saved transcript with the default service and keeps the version under its history scope', async () => {
    localStorage.setItem(DEFAULT_PROFILE_KEY, 'google-free-translate');
    const calls = shell(() => ({ requestId: 'r', text: 'Hallo.' }));
    await expect(translateFileResult(saved, plain, run())).resolves.toEqual({ state: 'ready', text: 'Hallo.', operation: 'translate' });
    const sent = calls.find((c) => c.cmd === 'text_provider_translate')?.args.request;
    expect(sent).toMatchObject({ provider: 'google', official: false, text: 'Hello there.', targetLanguage: 'zh-CN' });
    expect(calls.find((c) => c.cmd === 'derived_text_append')?.args.request).toEqual({
      scopeId: 'history:e1', trackId: 'google-free-translate', sourceId: 'history:e1', sourceRevision: 3,
      operation: 'translate', provider: 'google_free', profileId: 'google-free-translate', text: 'Hallo.',
    });
  });

  it('keeps the original with the broker code when it refuses, and stores nothing for an unsaved transcript', async () => {
    const calls = shell(() => {
      throw { code: 'rate_limited', message: 'Too many requests.', retryAfterMs: 100 };
    });
    await expect(translateFileResult(saved, plain, run())).resolves.toEqual({ state: 'fallback', code: 'rate_limited' });
    const unsaved = shell(() => ({ requestId: 'r', text: 'Hallo.' }));
    await expect(translateFileResult({}, plain, run())).resolves.toMatchObject({ state: 'ready' });
    expect([...calls, ...unsaved].filter((c) => c.cmd === 'derived_text_append')).toEqual([]);
  });

  it('takes the timed path for a forced-aligned transcript: each cue translated, the content stored under the reservation', async () => {
    const seg = (start: number, end: number, text: string) => ({ start, end, text, startTiming: 'explicit' as const, endTiming: 'explicit' as const });
    const aligned = { text: 'One. Two.', segments: [seg(0, 1, 'One.'), seg(1, 2, 'Two.')], subtitleCues: [], timelineQuality: 'forced_aligned' as const, unnamedSpeakers: [] };
    const calls = timedShell();
    const done = await translateFileResult(saved, aligned, run());
    expect(done).toMatchObject({ state: 'ready', text: '<One.> <Two.>', transcript: { segments: [{ start: 0, end: 1, text: '<One.>' }, { start: 1, end: 2, text: '<Two.>' }] } });
    const append = calls.find((c) => c.cmd === 'derived_text_append')?.args.request as Record<string, unknown>;
    expect(append).toMatchObject({ scopeId: 'history:e1', sourceRevision: 3, reservationToken: token, content: { kind: 'timed_translation', targetLanguage: 'zh-Hans' } });
    const cues = (append.content as { cues: { id: string; translatedText: string }[] }).cues;
    expect(cues.map((c) => c.id.slice(-9))).toEqual(['-cue-0001', '-cue-0002']);
    expect(calls.filter((c) => c.cmd === 'text_provider_translate').map((c) => (c.args.request as { text: string }).text)).toEqual(['One.', 'Two.']);
  });

  // A name of 60 CJK characters (180 bytes); a cue carries its first 53 (159 bytes).
  const name = '北京市海淀区中关村人工智能研究院语音识别与多语言翻译实验室首席科学家兼高级研究员王小明博士后研究助理部门负责人代表九号';
  const person = `person_${'a'.repeat(32)}`;
  const rows = [
    { start: 0, end: 1, text: 'One.', speaker: 'SPEAKER_00', speaker_label: name, speaker_person_id: person, speaker_snapshot_label: name },
    { start: 1, end: 2, text: 'Two.', speaker_label: 'Speaker 2' },
  ];
  const cut = [[name.slice(0, 53), name.slice(0, 53)], ['Speaker 2', undefined]];
  it.each([
    ['saved', saved, { segments: rows }, cut],
    ['unsaved', {}, { segments: rows }, undefined],
    ['saved, subtitled', saved, { segments: [{ start: 0, end: 2, text: 'One. Two.', speaker_label: 'Speaker 2' }], subtitle_cues: rows }, cut],
  ])('translates a transcript (%s) whose speaker has a long CJK name on the timed path, naming them in full', async (_name, where, body, stored) => {
    const aligned = readTranscriptBody(JSON.stringify({ text: 'One. Two.', timeline_quality: 'forced_aligned', ...body }));
    const calls = timedShell();
    const done = await translateFileResult(where, aligned, run());
    expect(done).toMatchObject({
      state: 'ready',
      text: '<One.> <Two.>',
      transcript: { segments: [{ text: '<One.>', speakerLabel: name, snapshotLabel: name, personId: person }, { text: '<Two.>', speakerLabel: 'Speaker 2' }] },
    });
    const append = calls.find((c) => c.cmd === 'derived_text_append')?.args.request as { content: { cues: Record<string, unknown>[] } } | undefined;
    expect(append?.content.cues.map((c) => [c.speakerLabel, c.snapshotLabel])).toEqual(stored);
  });

  it('asks for a service when none is selectable', async () => {
    const chat = { id: 'chat', label: 'Chat', operation: 'polish', provider: 'openai_compatible', endpoint: 'http://127.0.0.1:1', model: 'm' };
    localStorage.setItem(PROFILES_KEY, JSON.stringify([chat]));
    const calls = shell(() => ({ requestId: 'r', text: 'x' }));
    await expect(translateFileResult(saved, plain, run())).resolves.toEqual({ state: 'no_service' });
    expect(calls).toEqual([]);
  });

  it('removes the stored version again when the run became outdated meanwhile', async () => {
    let current = true;
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'text_provider_translate') return { requestId: 'r', text: 'Hallo.' };
      if (cmd === 'derived_text_append') {
        current = false;
        return receipt((args as { request: Record<string, unknown> }).request);
      }
      return null;
    });
    await expect(translateFileResult(saved, plain, run(() => current))).resolves.toEqual({ state: 'discarded' });
    expect(calls.find((c) => c.cmd === 'derived_text_delete_version')?.args).toEqual({ request: { scopeId: 'history:e1', trackId: 'microsoft-free-translate', version: 1 } });
  });
});

// The result view of a finished run of "Hello there.".
function HelloResult() {
  return (
    <ResultView
      outcome={{ result: { responseFormat: 'text', rawText: 'Hello there.', previewText: '', contentType: 'text/plain' }, transcript: readTranscriptBody('Hello there.'), model: 'm', notices: [] }}
      file={{ path: '/m/a.wav', displayName: 'a.wav' } as never}
      initialMode="manuscript"
      exportFormat="Text"
      onExportFormat={() => undefined}
      notices=""
      onRetranscribe={() => undefined}
      onNew={() => undefined}
    />
  );
}

describe('the Translate action of the result view', () => {
  beforeEach(() => localStorage.clear());

  it('shows the translation beside the original, and the kept original with the fallback text when the service fails', async () => {
    let answer: Handler = () => ({ requestId: 'r', text: 'Hallo.' });
    shell((cmd, args) => answer(cmd, args));
    render(
      <HelloResult />,
    );
    fireEvent.click(screen.getByRole('button', { name: /Translate/ }));
    await act(settle);
    await act(settle);
    expect(screen.getByText('Hallo.')).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: 'Original' }));
    expect(screen.queryByText('Hallo.')).toBeNull();
    answer = () => {
      throw { code: 'timeout', message: 'The provider timed out.' };
    };
    fireEvent.click(screen.getByRole('button', { name: /Translate/ }));
    await act(settle);
    await act(settle);
    expect(screen.getByRole('status').textContent).toBe('The translation service did not answer in time. Check that this computer is online. The original transcript was kept.');
  });

  it('words a failed network request in the interface language, with the offline hint', async () => {
    localStorage.setItem('vestral-locale', 'zh-CN');
    shell(() => {
      throw { code: 'network_error', message: 'The text provider request failed.' };
    });
    render(
      <LocaleProvider>
        <HelloResult />
      </LocaleProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: /翻译/ }));
    await act(settle);
    await act(settle);
    const shown = screen.getByRole('status').textContent ?? '';
    expect(shown).toBe('无法连接到翻译服务。请确认这台电脑已联网。已保留原始转写稿。');
    expect(shown.match(/[A-Za-z]{2,}/g)).toBeNull();
  });
});
