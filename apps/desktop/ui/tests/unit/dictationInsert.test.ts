import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { insertFinalText } from '../../src/app/dictation/insertion';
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

  it('inserts nothing once the window is unloading', async () => {
    latchTeardown();
    expect(await insertFinalText('late', null)).toBeNull();
    expect(dictationCalls()).toEqual([]);
  });
});
