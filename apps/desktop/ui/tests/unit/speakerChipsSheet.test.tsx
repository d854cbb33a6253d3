import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import type { SpeakerPageDeps } from '../../src/app/speakers/speakerActions';
import { useRowChips } from '../../src/app/speakers/SpeakerChips';
import { usePersonList } from '../../src/app/speakers/usePersonList';
import { LocaleProvider, readVoiceIdPerson, translate, type VoiceIdPerson } from '../../src/shared';
import { expectCodePointLimit } from './codePointField';
import { installFakeShell } from './fakeShell';
import { submitNewVoiceId } from './speakerSheetSteps';

const t = (key: Parameters<typeof translate>[1]) => translate('en', key);
const BO_ID = `person_${'3'.padStart(32, '0')}`;
const BO_VIEW = { person_id: BO_ID, display_name: 'Bo', status: 'active', created_at: 't', updated_at: 't', revision: 1, sample_count: 1, needs_reenrollment: false, samples: [] };

function Row({ deps, defaultSampleLabel = '' }: { deps: SpeakerPageDeps; defaultSampleLabel?: string }) {
  const { persons, ask } = usePersonList();
  const { chipOf, sheet } = useRowChips({ chips: [{ speakerLabel: 'SPEAKER_0', name: 'Speaker 1', color: 'red' }], persons, askPersons: ask, deps, disabled: false, defaultSampleLabel, portalTarget: null });
  return (
    <>
      <output data-testid="persons">{persons.map((p) => p.displayName).join(',')}</output>
      {chipOf('SPEAKER_0')}
      {sheet}
    </>
  );
}

const deps = (refreshPersons: SpeakerPageDeps['refreshPersons']): SpeakerPageDeps => ({
  storeAssignment: async () => {},
  resolveSource: async () => ({ sourceGrantId: 'g1', intervals: [{ start: 1, end: 4 }] }),
  refreshPersons,
  scope: () => 'entry-sheet',
});

describe('speaker chip sheet', () => {
  // As the kernel counts them: a name of 80 characters and a label of 255, of any plane.
  it('bounds the new name and the sample label in characters', async () => {
    render(
      <LocaleProvider>
        <Row deps={deps(async () => [])} />
      </LocaleProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: `${t('speakerId.menuTitle')} — Speaker 1` }));
    fireEvent.click(await screen.findByText(t('speakerId.action.new')));
    // The person list read on opening answers.
    await act(async () => {});
    expectCodePointLimit(screen.getByLabelText(t('voiceId.namePlaceholder')) as HTMLInputElement, 80);
    expectCodePointLimit(screen.getByLabelText(t('speakerId.sampleLabel')) as HTMLInputElement, 255);
  });

  // The list read as the sheet opened predates the new person; answered late, it must not hide them.
  it('keeps the list read after an enrolment when the one read on opening answers last', async () => {
    installFakeShell((cmd) => (cmd === 'voice_id_from_source_audio' ? { status: 201, body: JSON.stringify(BO_VIEW) } : null));
    let answerOpening: (list: VoiceIdPerson[]) => void = () => undefined;
    const reads: Promise<VoiceIdPerson[]>[] = [new Promise((resolve) => (answerOpening = resolve))];
    render(
      <LocaleProvider>
        <Row deps={deps(() => reads.shift() ?? Promise.resolve([readVoiceIdPerson(BO_VIEW)]))} />
      </LocaleProvider>,
    );
    await submitNewVoiceId(screen.getByRole('button', { name: `${t('speakerId.menuTitle')} — Speaker 1` }), 'Bo');
    await waitFor(() => expect(screen.getByTestId('persons').textContent).toBe('Bo'));
    await act(async () => answerOpening([]));
    expect(screen.getByTestId('persons').textContent).toBe('Bo');
  });

  // A file's name as the default label: the field would hide a line break it still sent, and the
  // kernel refuses a label with a tab or a line break, so both read as a space.
  it('makes a file name with a tab or a line break a one-line default label', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'voice_id_from_source_audio' ? { status: 201, body: JSON.stringify(BO_VIEW) } : null));
    render(
      <LocaleProvider>
        <Row deps={deps(async () => [])} defaultSampleLabel={'take\t1\nnight\r\n.wav'} />
      </LocaleProvider>,
    );
    await submitNewVoiceId(screen.getByRole('button', { name: `${t('speakerId.menuTitle')} — Speaker 1` }), 'Bo');
    await waitFor(() => expect(screen.getByTestId('persons').textContent).toBe('Bo'));
    const sent = calls.find((c) => c.cmd === 'voice_id_from_source_audio')!.args.request as { sampleLabel: string };
    expect(sent.sampleLabel).toBe('take 1 night .wav');
  });
});
