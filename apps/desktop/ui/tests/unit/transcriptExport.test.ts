// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  buildExportContent,
  buildExportRecord,
  exportBaseName,
  exportFileName,
  groupParagraphs,
  historyJson,
  joinTexts,
  readTranscriptBody,
  rowTimeLabel,
  subtitleTime,
  type TranscriptSegment,
} from '../../src/app/transcript';

const row = (start: number, end: number, text: string, speakerLabel?: string): TranscriptSegment => ({
  start,
  end,
  text,
  startTiming: 'explicit',
  endTiming: 'explicit',
  ...(speakerLabel === undefined ? {} : { speakerLabel }),
});

describe('paragraphs', () => {
  it.each([
    ['a gap of exactly 2 s starts a new paragraph', [row(0, 1, 'a'), row(3, 4, 'b')], ['a', 'b']],
    ['a gap of 1.99 s does not', [row(0, 1, 'a'), row(2.99, 4, 'b')], ['a b']],
    ['a new speaker starts a new paragraph', [row(0, 1, 'a', 'S1'), row(1, 2, 'b', 'S2')], ['a', 'b']],
    ['a row after six sentences starts a new paragraph', [row(0, 1, 'A. B! C? D。 E； F;'), row(1, 2, 'g')], ['A. B! C? D。 E； F;', 'g']],
    ['a row after five sentences still joins', [row(0, 1, 'A. B. C. D. E.'), row(1, 2, 'F.')], ['A. B. C. D. E. F.']],
    ['empty rows are skipped and start nothing', [row(0, 1, 'a'), row(1, 1, ''), row(1, 2, 'b')], ['a b']],
  ])('%s', (_name, segments, texts) => {
    expect(groupParagraphs(segments).map((p) => p.text)).toEqual(texts);
  });

  it('keeps the first row start and speaker', () => {
    const [paragraph] = groupParagraphs([{ ...row(4, 5, 'a', 'S1'), personId: 'p', snapshotLabel: 'Ann' }, row(5, 6, 'b', 'S1')]);
    expect(paragraph).toEqual({ start: 4, text: 'a b', speakerLabel: 'S1', personId: 'p', snapshotLabel: 'Ann' });
  });

  it.each([
    ['你好', 'world', '你好world'],
    ['hello', '世界', 'hello世界'],
    ['hello', 'world', 'hello world'],
    ['こんにちは', 'です', 'こんにちはです'],
    ['안녕', 'x', '안녕x'],
    ['ＡＢ', 'c', 'ＡＢc'],
  ])('joins %s and %s as %s', (left, right, joined) => {
    expect(joinTexts(left, right)).toBe(joined);
  });
});

describe('time labels', () => {
  it.each([
    [3725.4, '62:05', '01:02:05,400', '01:02:05.400'],
    [2.9996, '0:02', '00:00:03,000', '00:00:03.000'],
    [59.9999, '0:59', '00:01:00,000', '00:01:00.000'],
    [-3, '0:00', '00:00:00,000', '00:00:00.000'],
    [360000, '6000:00', '100:00:00,000', '100:00:00.000'],
  ])('%s s reads %s, %s in SRT and %s in VTT', (seconds, label, srt, vtt) => {
    expect(rowTimeLabel(seconds)).toBe(label);
    expect(subtitleTime(seconds, ',')).toBe(srt);
    expect(subtitleTime(seconds, '.')).toBe(vtt);
  });
});

// Past 10^21 a number's own text takes exponent form, which no time field reads.
describe('time labels of hostile times', () => {
  it.each([1e25, 1.7e305, Number.MAX_VALUE])('%s s reads as digits', (seconds) => {
    expect(rowTimeLabel(seconds)).toMatch(/^\d+:[0-5]\d$/);
    expect(subtitleTime(seconds, ',')).toMatch(/^\d{2,}:[0-5]\d:[0-5]\d,\d{3}$/);
  });
});

const body = JSON.stringify({
  text: 'Hello there. General.',
  segments: [
    { start: 0, end: 1.5, text: 'Hello there.', speaker_label: 'S1', speaker_snapshot_label: 'Ann' },
    { start: 1.5, end: 3, text: 'General.', speaker_label: 'S2' },
    { start: 3725.4, end: 3726, text: 'Late.' },
  ],
});
const parsed = readTranscriptBody(body);

describe('export content', () => {
  it.each([
    ['Text', 'Hello there.\n\nGeneral.\n\nLate.'],
    ['SRT', '1\n00:00:00,000 --> 00:00:01,500\nHello there.\n\n2\n00:00:01,500 --> 00:00:03,000\nGeneral.\n\n3\n01:02:05,400 --> 01:02:06,000\nLate.\n'],
    ['VTT', 'WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello there.\n\n00:00:01.500 --> 00:00:03.000\nGeneral.\n\n01:02:05.400 --> 01:02:06.000\nLate.\n'],
    ['Markdown', '`0:00` **Ann** Hello there.\n\n`0:01` **S2** General.\n\n`62:05` Late.'],
    ['JSON', JSON.stringify(JSON.parse(body), null, 2)],
  ] as const)('builds %s', (format, expected) => {
    expect(buildExportContent(parsed, body, format)).toBe(expected);
  });

  it('builds subtitles from the cues when there are any', () => {
    const withCues = readTranscriptBody(
      JSON.stringify({ text: 'a b', segments: [{ start: 0, end: 5, text: 'a b' }], subtitle_cues: [{ start: 0, end: 1, text: 'a' }, { start: 1, end: 2, text: 'b' }] }),
    );
    expect(buildExportContent(withCues, '', 'SRT')).toBe('1\n00:00:00,000 --> 00:00:01,000\na\n\n2\n00:00:01,000 --> 00:00:02,000\nb\n');
  });

  it.each([
    ['SRT', '1\n00:00:00,000 --> 00:00:01,000\nline one\nline two\n\n2\n00:00:01,000 --> 00:00:02,000\nb\n'],
    ['VTT', 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nline one\nline two\n\n00:00:01.000 --> 00:00:02.000\nb\n'],
  ] as const)('keeps a %s cue whose text holds blank lines one cue', (format, expected) => {
    const cues = [
      { start: 0, end: 1, text: 'line one\r\n \n\nline two' },
      { start: 1, end: 2, text: 'b' },
    ];
    expect(buildExportContent(readTranscriptBody(JSON.stringify({ subtitle_cues: cues })), '', format)).toBe(expected);
  });

  it('escapes the markup characters of WebVTT cue text', () => {
    const cues = [{ start: 0, end: 1, text: 'R&D <b>x</b> a --> b' }];
    expect(buildExportContent(readTranscriptBody(JSON.stringify({ subtitle_cues: cues })), '', 'VTT')).toBe(
      'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nR&amp;D &lt;b&gt;x&lt;/b&gt; a --&gt; b\n',
    );
  });

  it.each([
    ['a line shaped like a timing line', 'said\n00:00:09,000 --> 00:00:10,000\nthen', 'said\n00:00:09,000 -> 00:00:10,000\nthen'],
    ['longer arrows', 'a ---> b -- > c', 'a -> b -- > c'],
    ['a short arrow', 'a -> b', 'a -> b'],
    // Read from inside the run at each of its hyphens, this took minutes.
    ['a long run of hyphens', `${'-'.repeat(300_000)} x -->`, `${'-'.repeat(300_000)} x ->`],
  ])('writes the SubRip arrow of %s as plain text', (_, text, written) => {
    const srt = buildExportContent(readTranscriptBody(JSON.stringify({ subtitle_cues: [{ start: 0, end: 1, text }] })), '', 'SRT');
    expect(srt).toBe(`1\n00:00:00,000 --> 00:00:01,000\n${written}\n`);
    expect(srt.split('\n').filter((line) => line.includes('-->'))).toHaveLength(1);
  });

  // A cue that ends before it starts is never shown, so a segment's cue lasts a millisecond.
  it.each([
    ['ending before it starts', { start: 5, end: 3 }, '00:00:05,000 --> 00:00:05,001'],
    ['lasting no time', { start: 2, end: 2 }, '00:00:02,000 --> 00:00:02,001'],
    ['before the start of the media', { start: -3, end: -5 }, '00:00:00,000 --> 00:00:00,001'],
    ['without an end', { start: 1, end: null }, '00:00:01,000 --> 00:00:01,001'],
    ['lasting a second', { start: 1, end: 2 }, '00:00:01,000 --> 00:00:02,000'],
    // Past 2^53 ms a number has no room for one millisecond more.
    ['lasting no time, far on', { start: 1e13, end: 1e13 }, '2777777777:46:40,000 --> 2777777777:46:40,001'],
  ])('times a segment %s as a cue that shows', (_name, times, timing) => {
    const transcript = readTranscriptBody(JSON.stringify({ segments: [{ ...times, text: 'x' }] }));
    expect(buildExportContent(transcript, '', 'SRT')).toBe(`1\n${timing}\nx\n`);
    expect(buildExportContent(transcript, '', 'VTT')).toBe(`WEBVTT\n\n${timing.replace(/,/g, '.')}\nx\n`);
  });

  // Segments of a model that restarts its clock, or of merged results, come out of order or
  // overlapping; players drop or misplace such cues.
  const ordered: [string, 'segments' | 'subtitle_cues', [number, number, string][], [string, string, string][]][] = [
    ['out of order', 'segments', [[2, 3, 'b'], [0, 1, 'a']], [['00:00:00,000', '00:00:01,000', 'a'], ['00:00:02,000', '00:00:03,000', 'b']]],
    [
      'after a restarted clock',
      'segments',
      [[5, 6, 'a'], [6, 7, 'b'], [0, 1, 'c']],
      [['00:00:00,000', '00:00:01,000', 'c'], ['00:00:05,000', '00:00:06,000', 'a'], ['00:00:06,000', '00:00:07,000', 'b']],
    ],
    ['overlapping', 'segments', [[0, 2, 'a'], [1, 3, 'b']], [['00:00:00,000', '00:00:02,000', 'a'], ['00:00:02,000', '00:00:03,000', 'b']]],
    ['starting together', 'segments', [[1, 3, 'x'], [1, 2, 'y']], [['00:00:01,000', '00:00:03,000', 'x'], ['00:00:03,000', '00:00:03,001', 'y']]],
    ['within another', 'subtitle_cues', [[0, 10, 'long'], [2, 3, 'short']], [['00:00:00,000', '00:00:10,000', 'long'], ['00:00:10,000', '00:00:10,001', 'short']]],
    ['after one with nothing shown, which holds its time', 'segments', [[0, 5, '\x01'], [1, 2, 'b']], [['00:00:05,000', '00:00:05,001', 'b']]],
  ];
  it.each(ordered)('writes cues %s in sequence', (_name, key, rows, written) => {
    const transcript = readTranscriptBody(JSON.stringify({ [key]: rows.map(([start, end, text]) => ({ start, end, text })) }));
    const srt = written.map(([from, to, text], i) => `${i + 1}\n${from} --> ${to}\n${text}\n`).join('\n');
    expect(buildExportContent(transcript, '', 'SRT')).toBe(srt);
    const vtt = written.map(([from, to, text]) => `${from} --> ${to}\n${text}\n`.replace(/,/g, '.')).join('\n');
    expect(buildExportContent(transcript, '', 'VTT')).toBe(`WEBVTT\n\n${vtt}`);
  });

  // U+FEFF is no white space: a line of it holds a character, as the kernel writes it.
  it.each([
    ['SRT', 'a\n\uFEFF\nb', '1\n00:00:00,000 --> 00:00:01,000\na\n\uFEFF\nb\n'],
    ['VTT', 'a\n\uFEFF\nb', 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na\n\uFEFF\nb\n'],
    ['Markdown', 'a\n\uFEFF\nb', '`0:00` a \uFEFF b'],
    ['SRT', ' \uFEFF ', '1\n00:00:00,000 --> 00:00:01,000\n\uFEFF\n'],
    ['Markdown', '\uFEFFhi', '`0:00` \uFEFFhi'],
  ] as const)('keeps a line of U+FEFF in %s of %j', (format, text, expected) => {
    const transcript = readTranscriptBody(JSON.stringify({ segments: [{ start: 0, end: 1, text }] }));
    expect(buildExportContent(transcript, '', format)).toBe(expected);
  });

  // Line separators other readers break at, and control characters none shows, in a cue's
  // text; the cues around it stay apart and numbered in a row.
  it.each([
    ['U+2028 and U+2029', 'a\u2028\u2028b\u2029c', 'a\nb\nc', 'a\nb\nc'],
    ['vertical tab, form feed and NEL', 'a\v\fb\x85\x85c', 'a\nb\nc', 'a\nb\nc'],
    ['the file, group and record separators', 'a\x1c\x1db\x1ec', 'a\nb\nc', 'a\nb\nc'],
    ['NUL, ESC, DEL and C1 controls', 'n\0u\x1b[31ml\x7fl\x9b', 'nu[31mll', 'nu[31mll'],
    ['an arrow split by a control', 'a --\0> b', 'a -> b', 'a --&gt; b'],
    ['tags', '<v Bob><c.loud>hi</c>', '<v Bob><c.loud>hi</c>', '&lt;v Bob&gt;&lt;c.loud&gt;hi&lt;/c&gt;'],
    ['nothing shown', '\x01\x02', null, null],
  ])('writes a cue text with %s within its cue', (_name, text, srt, vtt) => {
    const transcript = readTranscriptBody(JSON.stringify({ subtitle_cues: [{ start: 0, end: 1, text }, { start: 1, end: 2, text: 'z' }] }));
    const srtCue = srt === null ? '' : `1\n00:00:00,000 --> 00:00:01,000\n${srt}\n\n`;
    expect(buildExportContent(transcript, '', 'SRT')).toBe(`${srtCue}${srt === null ? 1 : 2}\n00:00:01,000 --> 00:00:02,000\nz\n`);
    const vttCue = vtt === null ? '' : `00:00:00.000 --> 00:00:01.000\n${vtt}\n\n`;
    expect(buildExportContent(transcript, '', 'VTT')).toBe(`WEBVTT\n\n${vttCue}00:00:01.000 --> 00:00:02.000\nz\n`);
  });

  // A line break inside a paragraph reads as a space; kept, a text's line could open a block.
  it.each([
    ['a heading', { text: 'intro\n# Heading' }, '`0:00` intro # Heading'],
    ['a table', { text: 'a | b\n--|--\r\nc | d' }, '`0:00` a | b --|-- c | d'],
    ['a rule under a line', { text: 'x\n  ---  ' }, '`0:00` x ---'],
    ['a blank line', { text: 'one\n\n\u2029two' }, '`0:00` one two'],
    ['a speaker over two lines', { text: 'hi', speaker_label: 'Ann\n# B' }, '`0:00` **Ann # B** hi'],
    ['a speaker of controls', { text: 'hi', speaker_label: '\x01' }, '`0:00` hi'],
    ['a speaker with a bell', { text: 'hi', speaker_label: 'A\u0007nn' }, '`0:00` **Ann** hi'],
    ['a speaker of U+FEFF, which is no space', { text: 'hi', speaker_label: ' \uFEFF' }, '`0:00` **\uFEFF** hi'],
    ['a text of controls', { text: '\x01' }, ''],
    // Trimmed from each space of the run, this took most of a minute.
    ['a long run of spaces inside a line', { text: `a${' '.repeat(300_000)}b` }, `\`0:00\` a${' '.repeat(300_000)}b`],
  ])('keeps a segment with %s one Markdown paragraph', (_name, segment, paragraph) => {
    const transcript = readTranscriptBody(JSON.stringify({ segments: [{ start: 0, end: 1, ...segment }, { start: 1, end: 2, text: 'z' }] }));
    expect(buildExportContent(transcript, '', 'Markdown')).toBe(`${paragraph === '' ? '' : `${paragraph}\n\n`}\`0:01\` z`);
  });

  it('exports a plain-text body as its trimmed text, and JSON of a body that does not parse as the body', () => {
    const plain = readTranscriptBody('  just words \n');
    expect(buildExportContent(plain, '  just words \n', 'Text')).toBe('just words');
    expect(buildExportContent(plain, '  just words \n', 'JSON')).toBe('  just words \n');
  });

  it('makes an export record of the format', () => {
    expect(buildExportRecord(parsed, { rawText: body, contentType: 'application/json' }, 'VTT')).toMatchObject({
      responseFormat: 'vtt',
      contentType: 'application/json',
      previewText: buildExportContent(parsed, body, 'VTT'),
    });
  });

  it('the history JSON carries the in-memory field names and leaves timing presence out', () => {
    expect(JSON.parse(historyJson(parsed))).toEqual({
      text: 'Hello there. General.',
      segments: [
        { start: 0, end: 1.5, text: 'Hello there.', speakerLabel: 'S1', snapshotLabel: 'Ann' },
        { start: 1.5, end: 3, text: 'General.', speakerLabel: 'S2' },
        { start: 3725.4, end: 3726, text: 'Late.' },
      ],
      subtitle_cues: [],
      timeline_quality: null,
    });
  });
});

describe('export file names', () => {
  it.each([
    ['C:\\rec\\a:b?.wav', 'a-b-.txt'],
    ['.wav', '.wav.txt'],
    ['...', 'vestral-transcript.txt'],
    ['/music/talk.mp4', 'talk.txt'],
    ['/music/folder/', 'folder.txt'],
    ['  my   talk .  .mp3', 'my talk.txt'],
    ['tab\there|x*y.wav', 'tab-here-x-y.txt'],
    ['two  spaces.wav', 'two spaces.txt'],
    ['a\u0001b.wav', 'a-b.txt'],
    ['', 'vestral-transcript.txt'],
  ])('%s exports as %s', (source, name) => {
    expect(exportFileName(source, 'txt')).toBe(name);
  });

  // A name that shows other than it is, or that Windows opens as a device, is not suggested.
  it.each([
    ['evil\u202Etxt.exe', 'evil-txt.txt'],
    ['a\u2066b\u2069c\u202Ad.wav', 'a-b-c-d.txt'],
    ['a\u007fb\u0085c\u009fd.wav', 'a-b-c-d.txt'],
    ['CON.wav', 'CON-.txt'],
    ['nul.backup.wav', 'nul-.backup.txt'],
    ['D:\\rec\\com1 .mp3', 'com1-.txt'],
    ['Lpt\u00b9.wav', 'Lpt\u00b9-.txt'],
    ['conin$.wav', 'conin$-.txt'],
    ['console.wav', 'console.txt'],
    ['com10.wav', 'com10.txt'],
    // A device word that only starts a longer name opens a file.
    ['Con Air.mp4', 'Con Air.txt'],
    ['aux cable test.wav', 'aux cable test.txt'],
    ['nul points.final.wav', 'nul points.final.txt'],
    ['prn .draft.wav', 'prn- .draft.txt'],
  ])('%s exports as %s', (source, name) => {
    expect(exportFileName(source, 'txt')).toBe(name);
  });

  // An anchored pattern retried from each position of these runs took seconds, past the test's
  // time-out.
  it.each([
    ['separators before the name', `${'/'.repeat(300_000)}talk.wav`, 'talk'],
    ['full stops and spaces inside the name', `a${'. '.repeat(300_000)}b.wav`, `a${'. '.repeat(300_000)}b`],
  ])('reads a long run of %s at once', (_name, source, name) => {
    expect(exportBaseName(source)).toBe(name);
  });

  // A name of at most 255 bytes, cut at a whole character and never in a run of full stops.
  it.each([
    [`${'n'.repeat(251)}.wav`, 'srt', `${'n'.repeat(251)}.srt`],
    [`${'n'.repeat(251)}.wav`, 'verbose.json', `${'n'.repeat(242)}.verbose.json`],
    ['n'.repeat(255), 'txt', `${'n'.repeat(251)}.txt`],
    [`${'\u20ac'.repeat(83)}.wav`, 'json', `${'\u20ac'.repeat(83)}.json`],
    [`${'\u20ac'.repeat(83)}.wav`, 'verbose.json', `${'\u20ac'.repeat(80)}.verbose.json`],
    [`${'n'.repeat(240)}${'. '.repeat(10)}z.wav`, 'txt', `${'n'.repeat(240)}.txt`],
    // Never inside what shows as one character: an accent written apart, a flag.
    [`${'n'.repeat(250)}e\u0301.wav`, 'txt', `${'n'.repeat(250)}.txt`],
    [`${'n'.repeat(245)}\u{1F1EB}\u{1F1F7}.wav`, 'txt', `${'n'.repeat(245)}.txt`],
  ])('long name %# exports within a file name', (source, extension, name) => {
    expect(exportFileName(source, extension)).toBe(name);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(255);
  });
});
