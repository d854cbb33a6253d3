import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { HistoryDetail } from '../../src/app/history/entries';
import { useHistorySpeakers } from '../../src/app/history/useHistorySpeakers';
import { activePersons } from '../../src/app/speakers/kernelSpeakers';
import { useTranscriptSpeakers } from '../../src/app/speakers/useTranscriptSpeakers';
import type { ParsedTranscript, TranscriptResult } from '../../src/app/transcript';
import { LocaleProvider, type VoiceIdPerson } from '../../src/shared';
import { settle } from './fakeShell';

vi.mock('../../src/app/speakers/kernelSpeakers', async (original) => ({ ...(await original<object>()), activePersons: vi.fn() }));

const person = (name: string) => ({ personId: `person_${name}`, displayName: name, status: 'active' }) as VoiceIdPerson;
const ENDPOINT = { url: 'http://127.0.0.1:1', token: 't' } as never;
const segments = [{ text: 'a', start: 0, end: 1, speakerLabel: 'SPEAKER_0' }];
const wrapper = ({ children }: { children: ReactNode }) => <LocaleProvider>{children}</LocaleProvider>;

// Each person-list read waits until the test answers it.
let answers: ((list: VoiceIdPerson[]) => void)[] = [];
beforeEach(() => {
  answers = [];
  vi.mocked(activePersons).mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
});

type Shown = { persons: VoiceIdPerson[]; askPersons: () => (list: VoiceIdPerson[]) => void };

const transcriptPage = () => {
  const result = { rawText: 'a', historyId: 'h1', historyRevision: '1' } as TranscriptResult;
  const initial = { text: 'a', segments, subtitleCues: [] } as unknown as ParsedTranscript;
  const requireDaemon = async () => ENDPOINT;
  return renderHook(() => useTranscriptSpeakers(result, initial, null, requireDaemon) as Shown, { wrapper });
};
const detail = { id: 'h1', storage: 'daemon', kind: 'file', revision: 1, segments } as unknown as HistoryDetail;
const historyPage = (visible = true) =>
  renderHook(({ shown }) => useHistorySpeakers(ENDPOINT, shown, detail, null, () => undefined) as Shown, { wrapper, initialProps: { shown: visible } });

const names = (shown: Shown) => shown.persons.map((p) => p.displayName).join(',');

describe('person lists of the speaker chips', () => {
  // The list read on showing predates an enrolment made meanwhile; answered late, it must not hide the new person.
  it.each([
    ['a finished transcript', transcriptPage],
    ['the History detail', () => historyPage()],
  ])('keep the list of an enrolment in %s when the read on showing answers last', async (_, show) => {
    const { result } = show();
    await act(settle);
    expect(answers).toHaveLength(1);
    const enrolled = result.current.askPersons();
    act(() => enrolled([person('Bo')]));
    await act(async () => answers[0]!([]));
    expect(names(result.current)).toBe('Bo');
  });

  it('read the people again each time the History page is shown', async () => {
    const { result, rerender } = historyPage(false);
    await act(settle);
    expect(answers).toHaveLength(0);
    rerender({ shown: true });
    await act(async () => answers[0]!([person('Ann')]));
    expect(names(result.current)).toBe('Ann');
    rerender({ shown: false });
    rerender({ shown: true });
    await act(async () => answers[1]!([person('Ann'), person('Bo')]));
    expect(names(result.current)).toBe('Ann,Bo');
  });
});
