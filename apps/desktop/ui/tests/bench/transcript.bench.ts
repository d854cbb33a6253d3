// Paragraph grouping and SRT building for a three-hour transcript (one segment every 3 s).
import { bench, describe } from 'vitest';
import { buildSrt, groupParagraphs, readTranscriptBody } from '../../src/app/transcript';

const SEGMENTS = (3 * 3600) / 3;
const body = JSON.stringify({
  text: '',
  segments: Array.from({ length: SEGMENTS }, (_, i) => ({
    start: i * 3,
    end: i * 3 + 2.5,
    text: i % 4 === 3 ? `Sentence number ${i} ends here.` : `words of segment ${i}`,
    speaker_label: `S${Math.floor(i / 40) % 3}`,
  })),
});
const transcript = readTranscriptBody(body);

describe('three-hour transcript', () => {
  bench('read the body', () => {
    readTranscriptBody(body);
  });
  bench('group paragraphs', () => {
    groupParagraphs(transcript.segments);
  });
  bench('build SRT', () => {
    buildSrt(transcript);
  });
});
