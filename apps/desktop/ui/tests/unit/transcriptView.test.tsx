import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { activeRowIndex, buildSrt, readTranscriptBody, rowLabel, TranscriptView, viewRows, type ViewRow } from '../../src/app/transcript';
import { contentTranscript, type TranslatedCue } from '../../src/app/textTransform/timedCues';

const body = (fields: Record<string, unknown>) => readTranscriptBody(JSON.stringify(fields));
const seg = (start: number, end: number, text: string) => ({ start, end, text });
const said = (start: number, end: number, text: string, speaker: string) => ({ ...seg(start, end, text), speaker_label: speaker });

describe('view rows', () => {
  const segments = [seg(0, 1, 'a.'), seg(1, 2, 'b.'), seg(5, 6, 'c.')];

  it.each([
    ['manuscript groups paragraphs', 'manuscript', body({ text: 'x', segments }), ['a. b.', 'c.']],
    ['subtitle shows segments without cues', 'subtitle', body({ text: 'x', segments }), ['a.', 'b.', 'c.']],
    [
      'subtitle shows the cues when there are any',
      'subtitle',
      body({ text: 'x', segments, subtitle_cues: [seg(0, 0.5, 'q'), seg(0.5, 1, 'r')] }),
      ['q', 'r'],
    ],
    [
      'manuscript of a cue-timed transcript shows its segments one per row',
      'manuscript',
      body({ text: 'x', segments, subtitle_cues: [seg(0, 0.5, 'q')] }),
      ['a.', 'b.', 'c.'],
    ],
    ['plain text is one row', 'manuscript', readTranscriptBody(' just text '), ['just text']],
    ['nothing is no row', 'subtitle', readTranscriptBody('  '), []],
  ] as const)('%s', (_name, mode, transcript, texts) => {
    expect(viewRows(mode, transcript).map((row) => row.text)).toEqual(texts);
  });

  // A model restarting its clock, or merged results, hands rows over out of order or overlapping:
  // the view shows them as the subtitle files write them, each row with its own speaker.
  it.each([
    ['segments out of order', { segments: [said(4, 5, 'c', 'S2'), said(0, 1, 'a', 'S0'), said(2, 3, 'b', 'S1')] }, [[0, 1, 'a', 'S0'], [2, 3, 'b', 'S1'], [4, 5, 'c', 'S2']]],
    ['overlapping segments', { segments: [said(0, 2, 'a', 'S0'), said(1, 3, 'b', 'S1')] }, [[0, 2, 'a', 'S0'], [2, 3, 'b', 'S1']]],
    ['a cue inside the one before', { segments, subtitle_cues: [said(0, 5, 'q', 'S0'), said(1, 2, 'r', 'S1')] }, [[0, 5, 'q', 'S0'], [5, 5.001, 'r', 'S1']]],
    ['cues starting together, in their own order', { segments, subtitle_cues: [said(3, 4, 'r', 'S1'), said(1, 2, 'q', 'S0'), said(1, 1.5, 'p', 'S2')] }, [[1, 2, 'q', 'S0'], [2, 2.001, 'p', 'S2'], [3, 4, 'r', 'S1']]],
    ['a row without an end stays open', { segments: [said(2, 3, 'b', 'S1'), { start: 1, text: 'a', speaker_label: 'S0' }] }, [[1, 0, 'a', 'S0'], [2, 3, 'b', 'S1']]],
  ])('subtitle rows of %s are in sequence with their speakers', (_name, fields, shown) => {
    const rows = viewRows('subtitle', body({ text: 'x', ...fields }));
    expect(rows.map((row) => [row.start, row.end, row.text, row.speakerLabel])).toEqual(shown);
  });

  it.each<[string, ViewRow, 'manuscript' | 'subtitle', string]>([
    ['a subtitle row with an end', { start: 61, end: 65.9, text: 'x' }, 'subtitle', '1:01 – 1:05'],
    ['a subtitle row ending at its start', { start: 61, end: 61, text: 'x' }, 'subtitle', '1:01'],
    ['a manuscript row', { start: 3725.4, end: 3730, text: 'x' }, 'manuscript', '62:05'],
  ])('labels %s', (_name, row, mode, label) => {
    expect(rowLabel(mode, row)).toBe(label);
  });

  const rows: ViewRow[] = [
    { start: 0, end: 2, text: 'a' },
    { start: 2, end: 4, text: 'b' },
    { start: 6, text: 'c' },
    { start: 8, end: 0, text: 'd' },
  ];
  it.each([
    [Number.NaN, -1],
    [0, 0],
    [1.9995, 1], // within a millisecond of the next start
    [4, 1], // b's end
    [4.5, -1], // b has ended and c not started
    [6, 2],
    [9, 3], // an end of 0 counts as open
    [-1, -1],
  ])('at %s s the active row is %s', (position, index) => {
    expect(activeRowIndex(rows, position)).toBe(index);
  });
});

describe('transcript view', () => {
  const many = (n: number) => body({ text: 'x', segments: Array.from({ length: n }, (_, i) => seg(i * 3, i * 3 + 1, `row ${i}`)) });

  it.each([
    [60, false, 60],
    [61, true, 0],
  ])('%s rows use the virtual list: %s', (n, virtual, direct) => {
    const { container } = render(<TranscriptView mode="manuscript" transcript={many(n)} />);
    expect(container.querySelector('[data-virtual]') !== null).toBe(virtual);
    if (!virtual) expect(container.querySelectorAll('.transcript-row')).toHaveLength(direct);
  });

  it('keeps few rows of a 5,000-row transcript in the document', () => {
    const { container } = render(<TranscriptView mode="subtitle" transcript={many(5000)} />);
    expect(container.querySelectorAll('.transcript-row').length).toBeLessThanOrEqual(100);
    expect(screen.getByText('row 0')).toBeTruthy();
    const scroller = container.querySelector<HTMLElement>('[data-virtual]')!;
    fireEvent.scroll(scroller, { target: { scrollTop: 5000 * 99 } });
    expect(screen.getByText('row 4999')).toBeTruthy();
    expect(screen.queryByText('row 0')).toBeNull();
    expect(container.querySelectorAll('.transcript-row').length).toBeLessThanOrEqual(100);
  });

  it('shows "(no text)" for an empty transcript', () => {
    render(<TranscriptView mode="manuscript" transcript={readTranscriptBody('')} />);
    expect(screen.getByText('(no text)')).toBeTruthy();
  });

  it('rows are buttons that seek to their start when a player is there', () => {
    const onSeek = vi.fn();
    render(<TranscriptView mode="subtitle" transcript={many(3)} position={3.5} onSeek={onSeek} />);
    const row = screen.getByRole('button', { name: /row 1/ });
    expect(row.getAttribute('aria-current')).toBe('true');
    fireEvent.click(row);
    expect(onSeek).toHaveBeenCalledWith(3);
  });

  it("puts a row's speaker beside its seeking button, so using the speaker does not seek", () => {
    const onSeek = vi.fn();
    const onSpeaker = vi.fn();
    const speaker = (row: ViewRow) => (row.start === 3 ? <button type="button" onClick={onSpeaker}>who</button> : null);
    const { container } = render(<TranscriptView mode="subtitle" transcript={many(3)} renderSpeaker={speaker} onSeek={onSeek} />);
    const who = screen.getByRole('button', { name: 'who' });
    fireEvent.click(who);
    expect([onSpeaker.mock.calls.length, onSeek.mock.calls.length]).toEqual([1, 0]);
    expect(who.closest('.transcript-row-line')?.textContent).toContain('row 1');
    expect(container.querySelectorAll('button button')).toHaveLength(0);
    expect(container.querySelectorAll('button.transcript-row')).toHaveLength(3);
  });

  // Rows shown as `[time label, speaker, text]`, in document order.
  const shownRows = (container: HTMLElement) =>
    Array.from(container.querySelectorAll('.transcript-row-line'), (line) => [
      line.querySelector('.transcript-time')?.textContent,
      line.querySelector('.chip')?.textContent,
      line.querySelector('.transcript-text')?.textContent,
    ]);
  const chip = (row: ViewRow) => <span className="chip">{row.speakerLabel}</span>;

  it('shows out-of-order rows in sequence, each with its speaker, and seeks to the row clicked', () => {
    const onSeek = vi.fn();
    const rows = [said(70, 75, 'late', 'Bo'), said(3, 9, 'early', 'Ann'), said(8, 12, 'overlap', 'Cy')];
    const { container } = render(<TranscriptView mode="subtitle" transcript={body({ text: 'x', subtitle_cues: rows })} renderSpeaker={chip} position={10} onSeek={onSeek} />);
    expect(shownRows(container)).toEqual([
      ['0:03 – 0:09', 'Ann', 'early'],
      ['0:09 – 0:12', 'Cy', 'overlap'],
      ['1:10 – 1:15', 'Bo', 'late'],
    ]);
    const overlap = screen.getByRole('button', { name: /overlap/ });
    expect(overlap.getAttribute('aria-current')).toBe('true');
    fireEvent.click(overlap);
    expect(onSeek).toHaveBeenCalledWith(9);
  });

  it('shows a timed translation with overlapping cues in sequence, each translation on its row', () => {
    const cue = (n: number, start: number, end: number, translatedText: string, speakerLabel: string): TranslatedCue => ({
      id: `c${n}`,
      sourceCueId: `c${n}`,
      start,
      end,
      sourceText: `source ${n}`,
      translatedText,
      speakerLabel,
    });
    const translated = contentTranscript([cue(1, 0, 4, 'eins', 'Ann'), cue(2, 1, 2, 'zwei', 'Bo'), cue(3, 1, 6, 'drei', 'Cy')], 'forced_aligned');
    const { container } = render(<TranscriptView mode="subtitle" transcript={translated} renderSpeaker={chip} />);
    expect(shownRows(container)).toEqual([
      ['0:00 – 0:04', 'Ann', 'eins'],
      ['0:04 – 0:04', 'Bo', 'zwei'],
      ['0:04 – 0:06', 'Cy', 'drei'],
    ]);
    // The view's times are the file's.
    const file = buildSrt(translated);
    expect(file).toContain('00:00:04,000 --> 00:00:04,001\nzwei');
    expect(file).toContain('00:00:04,001 --> 00:00:06,000\ndrei');
    expect(viewRows('subtitle', translated).map((row) => [row.start, row.end])).toEqual([[0, 4], [4, 4.001], [4.001, 6]]);
  });

  it('rows are not buttons without a player', () => {
    render(<TranscriptView mode="subtitle" transcript={many(3)} />);
    expect(screen.queryAllByRole('button')).toEqual([]);
  });
});
