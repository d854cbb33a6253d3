// The caption reducer on a long session (partials then a final per line, 2,400 lines kept), the
// sentences the translated views take from it, the floating panel's layout of its token stream,
// the publisher's update late in a session of sentences and the caption window of one huge line.
import { bench, describe } from 'vitest';
import { applyRealtimeEvent, captionFloatTokens, captionTextWindow, createCaptionState, type RealtimeCaptionState, type RealtimeEvent } from '../../src/shared/realtime';
import { FloatTrackLayout } from '../../src/overlay/floatLayout';
import { LiveSentencePublisher, PUNCTUATION_DELAY_MS, sentenceCandidates } from '../../src/app/live/sentencePublisher';

let seq = 0;
const event = (type: string, line: number, revision: number, text: string): RealtimeEvent => ({
  type,
  session_id: 's',
  event_id: `e${++seq}`,
  seq,
  created_at: 't',
  utterance_id: `u${line}`,
  segment_id: '0',
  revision,
  text,
  start_ms: line * 1000,
  end_ms: line * 1000 + 900,
  is_final: type === 'transcript.final',
});

// Three partials and a final for each line.
const EVENTS_PER_RUN = 4_000;
function run(state: RealtimeCaptionState, first: number): RealtimeCaptionState {
  for (let i = 0; i < EVENTS_PER_RUN / 4; i++) {
    const line = first + i;
    state = applyRealtimeEvent(state, event('transcript.partial', line, 0, 'the quick'));
    state = applyRealtimeEvent(state, event('transcript.partial', line, 1, 'the quick brown'));
    state = applyRealtimeEvent(state, event('transcript.partial', line, 2, 'the quick brown fox'));
    state = applyRealtimeEvent(state, event('transcript.final', line, 3, `the quick brown fox jumps ${line}`));
  }
  return state;
}

let warm = createCaptionState();
for (let k = 0; k < 3; k++) warm = run(warm, k * 1000);
const stream = captionFloatTokens(warm, (s) => s.key);
const measure = (text: string) => text.length * 9;

describe('live captions', () => {
  let next = 3000;
  bench(`reducer, ${EVENTS_PER_RUN} events on a full session`, () => {
    run(warm, next);
    next += 1000;
  });
  bench('float tokens of a full session', () => {
    captionFloatTokens(warm, (s) => s.key);
  });
  // What the translated views cut into sentences on every change of the captions.
  bench('sentences of a full session', () => {
    sentenceCandidates(warm);
  });
  bench('panel layout from scratch', () => {
    new FloatTrackLayout(measure).layout({ ...stream, diarize: false, lineLimit: 6, width: 520 });
  });
});

// 3,000 final lines of two sentences each (1,800 of them evicted), then a line whose partial text
// the engine sends again and again, as the publisher sees it once the earlier sentences are published.
let spoken = createCaptionState();
for (let line = 0; line < 3000; line++) spoken = applyRealtimeEvent(spoken, event('transcript.final', line, 0, `Line ${line} starts here. Then it goes on to ${line}.`));
const partials = ['And the next one', 'And the next one starts here. Then it'].map((text, i) => applyRealtimeEvent(spoken, event('transcript.partial', 3000, i, text)));
const publisher = new LiveSentencePublisher();
publisher.observe(partials[0]!);
await new Promise((settle) => setTimeout(settle, 2 * PUNCTUATION_DELAY_MS));
let turn = 0;

// One line of 1 MB (words and blanks) that the engine keeps sending as a partial.
const huge = applyRealtimeEvent(createCaptionState(), event('transcript.partial', 0, 0, 'spoken  words\n'.repeat(75_000)));

describe('long sessions', () => {
  bench('publisher, one update late in a session of sentences', () => {
    publisher.observe(partials[turn++ % 2]!);
  });
  bench('caption window of one 1 MB line', () => {
    captionTextWindow(huge, { freshGraphemes: 24 });
  });
});
