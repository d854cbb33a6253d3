import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { LocaleProvider } from '../../src/shared';
import { bubbleStatus, bubbleText, DictationBubble } from '../../src/overlay/DictationBubble';
import { DerivedTokens, FloatTrackLayout, panelHeight } from '../../src/overlay/floatLayout';
import { applyRealtimeEvent, captionFloatTokens, createCaptionState, type RealtimeCaptionState, type RealtimeEvent } from '../../src/shared/realtime';
import { LiveFloatView } from '../../src/overlay/LiveFloatView';
import { overlayMode } from '../../src/overlay/OverlayApp';
import { installFakeShell, settle } from './fakeShell';

// Every character is 10 px wide, a blank too.
const layout = () => new FloatTrackLayout((text) => text.length * 10);
const stream = (words: string[], speakers: number[] = [], extra = {}) => ({
  baseIndex: 0,
  tokens: words.map((t, i) => ({ t, s: speakers[i] ?? -1 })),
  liveCount: 0,
  tags: ['Ann', 'Bo'],
  epoch: 0,
  diarize: false,
  lineLimit: 6,
  width: 400,
  ...extra,
});

describe('float line layout', () => {
  const ten = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'];
  it('ten tokens of one speaker that fit make one line', () => {
    expect(layout().layout(stream(ten)).map((l) => l.text)).toEqual(['a b c d e f g h i j']);
  });

  it('a speaker change while diarizing starts a tagged line', () => {
    const lines = layout().layout(stream(ten, [0, 0, 0, 0, 0, 1, 1, 1, 1, 1], { diarize: true }));
    expect(lines.map((l) => [l.text, l.tag])).toEqual([
      ['a b c d e', 'Ann'],
      ['f g h i j', 'Bo'],
    ]);
  });

  it('joins Chinese without blanks and after a word with one', () => {
    expect(layout().layout(stream(['hello', '你', '好', '世'])).map((l) => l.text)).toEqual(['hello 你好世']);
  });

  it('wraps at the width and keeps line numbers while provisional text streams', () => {
    const l = layout();
    const words = Array.from({ length: 30 }, (_, i) => `w${i % 10}`);
    const first = l.layout(stream(words, [], { width: 100 }));
    expect(first.length).toBe(7);
    expect(first.every((line) => line.text.length * 10 <= 90)).toBe(true);
    const more = l.layout({ ...stream([...words, 'x1', 'x2'], [], { width: 100 }), liveCount: 2 });
    const before = new Map(first.slice(0, -1).map((line) => [line.id, line.text]));
    const kept = more.filter((line) => before.has(line.id));
    expect(kept.length).toBeGreaterThan(0);
    for (const line of kept) expect(line.text).toBe(before.get(line.id));
    expect(more.at(-1)!.text).toContain('x2');
  });

  it('starts over when the epoch changes', () => {
    const l = layout();
    l.layout(stream(['old', 'text']));
    expect(l.layout(stream(['new'], [], { epoch: 1 })).map((x) => x.text)).toEqual(['new']);
  });

  it.each([
    ['a line finished before lines that finished earlier', false, [['system', 'b', 500, 'beta', false]], [['system', 'b', 500, 'beta', true]]],
    ['a finished line given another speaker', true, [['system', 'd', 2000, 'delta', true, 'SPEAKER_01']], [['mic', 'c', 1000, 'gamma two', true, 'SPEAKER_01']]],
  ] as const)('lays out what the captions show after %s', (_, diarize, before, after) => {
    let seq = 0;
    const apply = (state: RealtimeCaptionState, [track, id, start, text, final, speaker = 'SPEAKER_00']: readonly [string, string, number, string, boolean, string?]) =>
      applyRealtimeEvent(state, { type: final ? 'transcript.final' : 'transcript.partial', session_id: 's', event_id: `e${++seq}`, seq, created_at: 't', capture_track: track, utterance_id: id, segment_id: '0', revision: seq, text, start_ms: start, end_ms: start + 400, is_final: final, speaker_label: speaker } as RealtimeEvent);
    const lines = [['mic', 'a', 0, 'alpha one', true], ['mic', 'c', 1000, 'gamma two', true], ...before] as const;
    const first = lines.reduce(apply, createCaptionState());
    const second = after.reduce(apply, first);
    const input = (state: RealtimeCaptionState) => ({ ...captionFloatTokens(state, (sp) => sp.key), diarize, lineLimit: 6, width: 400 });
    const shown = (l: FloatTrackLayout, state: RealtimeCaptionState) => l.layout(input(state)).map((x) => [x.text, x.tag]);
    const l = layout();
    shown(l, first);
    expect(shown(l, second)).toEqual(shown(layout(), second));
  });

  it.each([
    [1, 0, 109],
    [6, 0, 259],
    [3, 3, 279],
    [0, 0, 104],
  ])('%i source and %i translation lines ask for %i px', (z, t, h) => expect(panelHeight(z, t)).toBe(h));

  it('the translation epoch grows when the trimmed text changes', () => {
    const d = new DerivedTokens();
    expect(d.tokens('  hola ')!.epoch).toBe(1);
    expect(d.tokens('hola')!.epoch).toBe(1);
    expect(d.tokens('hola amigo')!.epoch).toBe(2);
    expect(d.tokens('  ')).toBeNull();
  });
});

describe('dictation bubble', () => {
  it.each([
    [{ state: 'failed', words: ['a'], text: 'typed', detail: 'Mic lost' }, 'Mic lost'],
    [{ state: 'listening', words: ['a', 'b'] }, 'a b'],
    [{ state: 'transcribing', words: ['a'], text: 'hello' }, 'hello'],
  ] as const)('shows the text of %j', (props, shown) => expect(bubbleText({ ...props, words: [...props.words] })).toBe(shown));

  it.each([
    ['skipped', undefined, 'bubble.notInserted'],
    ['done', undefined, 'bubble.inserted'],
    ['inserting', 'x', ''],
    ['listening', 'quiet', 'quiet'],
  ] as const)('%s with detail %s has the status %s', (state, detail, status) => expect(bubbleStatus(state, detail, (k) => k)).toBe(status));

  it('a conflict shows its hint whatever the text', () => {
    render(
      <LocaleProvider>
        <DictationBubble state="conflict" words={['x']} text="typed" />
      </LocaleProvider>,
    );
    expect(document.querySelector('.dict-bubble')?.className).toBe('dict-bubble is-conflict');
    expect(screen.getByText('Live Captions is on')).toBeTruthy();
  });

  it('reads the overlay mode: only live selects the panel', () => {
    expect(['?overlay=live', '?overlay=dictation', '?overlay=Live', ''].map(overlayMode)).toEqual(['live', 'dictation', 'dictation', 'dictation']);
  });
});

describe('live float view', () => {
  const deliver = (payload: unknown) => act(() => window.__vestralEvent!('vestral://live/float', JSON.stringify(payload)));
  const mountFloat = async () => {
    const calls = installFakeShell((cmd) => (cmd === 'plugin:event|listen' ? 7 : null));
    render(
      <LocaleProvider>
        <LiveFloatView />
      </LocaleProvider>,
    );
    await act(settle);
    return calls;
  };

  it('draws visible payloads, clears on a hidden one, and its close button tells the main window', async () => {
    const calls = await mountFloat();
    expect(document.querySelector('.float-win')).toBeNull();
    await deliver({ visible: true, active: true, tokens: [] });
    expect(screen.getByText('Waiting for speech…')).toBeTruthy();
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'live_overlay_resize').at(-1)?.args).toEqual({ height: 104 });
    await deliver({ visible: true, active: false, tokens: [{ t: 'hello', s: -1 }], liveCount: 0, baseIndex: 0, tags: [], epoch: 0 });
    expect(document.querySelector('.float-cap-line.cur')?.textContent).toBe('hello');
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'live_overlay_resize').at(-1)?.args).toEqual({ height: 109 });
    await deliver({ visible: false });
    expect(document.querySelector('.float-win')).toBeNull();
    await deliver({ visible: true, active: false, tokens: [] });
    fireEvent.click(screen.getByTitle('Close'));
    await act(settle);
    expect(document.querySelector('.float-win')).toBeNull();
    expect(calls.find((c) => c.cmd === 'plugin:event|emit_to')?.args).toEqual({ target: 'main', event: 'vestral://live/float-close', payload: {} });
  });

  it("a new session's first line asks for one line's height, not the last session's", async () => {
    const calls = await mountFloat();
    const words = (list: string[]) => ({ visible: true, active: true, tokens: list.map((t) => ({ t, s: -1 })), liveCount: 0, baseIndex: 0, tags: [], epoch: 0 });
    const heights = () => calls.filter((c) => c.cmd === 'live_overlay_resize').map((c) => c.args.height);
    // The test page has no width, so each word takes a line of its own.
    await deliver(words(['a', 'b', 'c', 'd', 'e', 'f']));
    await act(settle);
    expect(heights().at(-1)).toBe(259);
    for (const [next, want] of [
      [words([]), [104]],
      [words(['g']), [109]],
    ] as const) {
      const before = heights().length;
      await deliver(next);
      await act(settle);
      expect(heights().slice(before)).toEqual(want);
    }
  });
});
