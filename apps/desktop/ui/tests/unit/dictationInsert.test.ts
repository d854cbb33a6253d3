import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { insertFinalText, outcomeText, type InsertOutcome } from '../../src/app/dictation/insertion';
import { LiveInserter } from '../../src/app/dictation/liveInsert';
import { latchTeardown, resetTeardownForTests } from '../../src/app/dictation/teardown';
import { installFakeShell, type Call } from './fakeShell';

describe('final insertion', () => {
  let calls: Call[];
  let insertReply: unknown;
  beforeEach(() => {
    localStorage.clear();
    insertReply = { status: 'inserted' };
    calls = installFakeShell((cmd) => (cmd === 'dictation_insert_text' ? insertReply : cmd === 'dictation_live_insert' ? { applied: true } : null));
  });
  afterEach(resetTeardownForTests);
  const dictationCalls = () => calls.filter((c) => c.cmd.startsWith('dictation_'));

  it('types once with the stored method and clipboard handling, then auto-sends', async () => {
    localStorage.setItem('vestral.dictation.paste', 'clipboard');
    localStorage.setItem('vestral.dictation.clipboard', 'copy');
    localStorage.setItem('vestral.dictation.autoSend', 'ctrl-enter');
    insertReply = { status: 'paste_dispatched', message: 'Pasted' };
    expect(await insertFinalText('hello world', null)).toEqual({ state: 'paste-dispatched', detail: 'Pasted' });
    expect(dictationCalls()).toEqual([
      { cmd: 'dictation_insert_text', args: { text: 'hello world', paste: 'clipboard', clipboard: 'copy' } },
      { cmd: 'dictation_auto_send', args: { mode: 'ctrl-enter' } },
    ]);
  });

  it.each([
    [{ status: 'skipped', message: 'Insertion is off' }, 'skipped'],
    [{ status: 'error', message: 'No focused window' }, 'failed'],
  ])('a reply %j ends as %s without auto-send', async (reply, state) => {
    localStorage.setItem('vestral.dictation.autoSend', 'enter');
    insertReply = reply;
    expect(await insertFinalText('text', null)).toEqual({ state, detail: reply.message });
    expect(dictationCalls().map((c) => c.cmd)).toEqual(['dictation_insert_text']);
  });

  // Some two hours of speech: refused whole, the take would be lost.
  describe('a take longer than one insert command takes', () => {
    // Seven bytes a word, with a combining mark never cut from its letter: after the lead, the
    // limit falls between the two.
    const long = 'xyz' + 'na\u0308me '.repeat(20_000) + 'end';
    const sentTexts = () => dictationCalls().filter((c) => c.cmd === 'dictation_insert_text').map((c) => String(c.args?.text));

    it.each(['direct', 'clipboard'])('goes in whole as consecutive pieces in %s mode, then auto-sends', async (paste) => {
      localStorage.setItem('vestral.dictation.paste', paste);
      localStorage.setItem('vestral.dictation.autoSend', 'enter');
      insertReply = { status: paste === 'direct' ? 'inserted' : 'paste_dispatched', message: 'ok' };
      expect(await insertFinalText(long, null)).toEqual({ state: paste === 'direct' ? 'inserted' : 'paste-dispatched', detail: 'ok' });
      const texts = sentTexts();
      expect(texts.length).toBeGreaterThan(1);
      expect(texts.join('')).toBe(long);
      for (const text of texts) {
        expect(new TextEncoder().encode(text).length).toBeLessThanOrEqual(100_000);
        expect(text.startsWith('\u0308')).toBe(false);
      }
      expect(dictationCalls().at(-1)?.cmd).toBe('dictation_auto_send');
    });

    it('stops at the first piece that fails, without auto-send', async () => {
      localStorage.setItem('vestral.dictation.autoSend', 'enter');
      insertReply = { status: 'failed', message: 'No focused window' };
      expect(await insertFinalText(long, null)).toEqual({ state: 'failed', detail: 'No focused window' });
      expect(dictationCalls().map((c) => c.cmd)).toEqual(['dictation_insert_text']);
    });
  });

  it('a refused insertion command is a failed insertion in the shell\'s words', async () => {
    calls = installFakeShell((cmd) => {
      if (cmd === 'dictation_insert_text') throw 'No X display';
      return null;
    });
    expect(await insertFinalText('text', null)).toEqual({ state: 'failed', detail: 'No X display' });
  });

  it.each<[InsertOutcome, string | null, string | null]>([
    [{ state: 'failed', detail: 'Vestral could not type the dictated text into the focused app.' }, null, 'bubble.insertFailed'],
    [{ state: 'skipped', detail: 'Insert is off; the dictated text was copied to the clipboard.' }, null, 'bubble.copiedInstead'],
    [{ state: 'skipped', detail: 'Insert is off; the dictated text was not inserted.' }, null, null],
    [{ state: 'inserted', detail: 'Text was typed in place via synthetic keystrokes.' }, 'a transform note', 'a transform note'],
  ])('the bubble words %j by its state, never in the shell\'s words', (outcome, otherwise, shown) => {
    expect(outcomeText(outcome, otherwise, (key) => key)).toBe(shown);
  });

  it('live typing reconciles instead of pasting, and still copies when asked', async () => {
    localStorage.setItem('vestral.dictation.clipboard', 'copy');
    const live = new LiveInserter(() => '');
    live.activate(true);
    live.typed = 'hello world.';
    expect(await insertFinalText('hello world', live)).toEqual({ state: 'inserted', detail: null });
    expect(dictationCalls()).toEqual([
      { cmd: 'dictation_live_insert', args: { deleteGraphemes: 1, text: '' } },
      { cmd: 'dictation_insert_text', args: { text: 'hello world', paste: 'none', clipboard: 'copy' } },
    ]);
  });

  it.each([
    ['refused', { applied: false }],
    ['failed', new Error('SendInput dispatched 0/2 backspace events')],
  ])('a final live correction the desktop side %s is a failed insertion, without auto-send', async (_, answer) => {
    localStorage.setItem('vestral.dictation.autoSend', 'enter');
    calls = installFakeShell((cmd) => {
      if (cmd !== 'dictation_live_insert') return null;
      if (answer instanceof Error) throw answer;
      return answer;
    });
    const live = new LiveInserter(() => '');
    live.activate(true);
    live.typed = 'hello world.';
    expect(await insertFinalText('hello world', live)).toEqual({ state: 'failed', detail: null });
    expect(dictationCalls().map((c) => c.cmd)).toEqual(['dictation_live_insert']);
  });

  it('inserts nothing once the window is unloading', async () => {
    latchTeardown();
    expect(await insertFinalText('late', null)).toBeNull();
    expect(dictationCalls()).toEqual([]);
  });
});
