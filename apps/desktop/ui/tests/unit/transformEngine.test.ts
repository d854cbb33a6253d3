import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUILTIN_PROFILES, WORKFLOW_KEYS, type TextProfile } from '../../src/app/textTransform/profiles';
import { MAX_TRACKS, PARTIAL_DEBOUNCE_MS, TransformEngine } from '../../src/app/textTransform/transformEngine';
import { routerExecutor, runWorkflow } from '../../src/app/textTransform/workflowRunner';
import { installFakeShell, settle } from './fakeShell';
import { scriptedExecutor } from './scriptedExecutor';

const [microsoft, google, apple] = BUILTIN_PROFILES as readonly [TextProfile, TextProfile, TextProfile];
const chat: TextProfile = { id: 'chat', label: 'Chat', operation: 'translate', provider: 'openai_compatible', targetLanguage: 'de', endpoint: 'http://127.0.0.1:1', model: 'm' };

const src = (revision: number, text: string, isFinal = true) => ({ sourceId: 's', revision, text, isFinal });

describe('transform engine', () => {
  afterEach(() => vi.useRealTimers());

  it('a final text is sent at once and its answer becomes the ready track', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const seen: string[] = [];
    engine.subscribe((t) => seen.push(t.status));
    const id = engine.submit(src(1, '  hello  '), microsoft);
    expect(x.requests).toHaveLength(1);
    expect(x.request(0)).toMatchObject({ requestId: id, text: 'hello', provider: 'microsoft_free', targetLanguage: 'zh-Hans' });
    x.answer(0, 'nihao');
    await settle();
    expect(engine.getTrack('s', microsoft.id)).toMatchObject({ status: 'ready', text: 'nihao', sourceText: 'hello', sourceRevision: 1 });
    expect(seen).toEqual(['pending', 'ready']);
  });

  it('schedules nothing for an older revision, the same text again, or an empty text; a changed text replaces the pending request', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const first = engine.submit(src(6, 'six'), microsoft);
    expect(engine.submit(src(5, 'five'), microsoft)).toBeUndefined();
    expect(engine.submit(src(6, 'six'), microsoft)).toBeUndefined();
    expect(engine.submit(src(7, '   '), microsoft)).toBeUndefined();
    const second = engine.submit(src(6, 'six!'), microsoft);
    expect(second).not.toBe(first);
    expect(x.cancels).toEqual([first]);
    x.answer(0);
    x.answer(1);
    await settle();
    expect(engine.getTrack('s', microsoft.id)).toMatchObject({ id: second, text: 'T(six!)' });
    expect(() => engine.submit(src(-1, 'x'), microsoft)).toThrow('Text source revision must be a non-negative safe integer.');
  });

  it('partial text waits on free providers, goes at once on others, and never goes to a final-only provider', () => {
    vi.useFakeTimers();
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    expect(engine.submit(src(1, 'par', false), chat)).toBeUndefined();
    engine.submit(src(1, 'par', false), microsoft);
    vi.advanceTimersByTime(PARTIAL_DEBOUNCE_MS - 1);
    engine.submit(src(2, 'partial', false), microsoft);
    vi.advanceTimersByTime(PARTIAL_DEBOUNCE_MS - 1);
    expect(x.requests).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(x.requests.map((r) => r.text)).toEqual(['partial']);
    engine.submit(src(1, 'final'), chat);
    expect(x.requests.map((r) => r.text)).toEqual(['partial', 'final']);
    // Only a request that went out is cancelled at the executor.
    engine.submit(src(3, 'partial text', false), microsoft);
    expect(x.cancels).toEqual([x.request(0).requestId]);
  });

  it('a failure is a failed track, a cancelled answer leaves none, and answers from before a reset are ignored', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    engine.submit({ ...src(1, 'a'), sourceId: 'a' }, microsoft);
    engine.submit({ ...src(1, 'b'), sourceId: 'b' }, microsoft);
    x.fail(0, 'rate_limited', 'Slow down');
    x.fail(1, 'cancelled');
    await settle();
    expect(engine.getTrack('a', microsoft.id)).toMatchObject({ status: 'failed', failure: { code: 'rate_limited', message: 'Slow down' } });
    expect(engine.getTrack('b', microsoft.id)).toBeUndefined();
    engine.submit(src(1, 'c'), microsoft);
    engine.reset();
    x.answer(2);
    await settle();
    expect(engine.listTracks()).toEqual([]);
  });

  it('holds at most its track limit, evicting the oldest and cancelling its request', () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const ids = Array.from({ length: MAX_TRACKS + 1 }, (_, n) => engine.submit({ ...src(1, `t${n}`), sourceId: `s${n}` }, microsoft));
    expect(engine.listTracks()).toHaveLength(MAX_TRACKS);
    expect(engine.getTrack('s0', microsoft.id)).toBeUndefined();
    expect(x.cancels).toEqual([ids[0]]);
  });

  it('tells a submitter whose request ends without an answer: replaced, dropped, cancelled or evicted', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const ended: string[] = [];
    const submit = (sourceId: string, revision = 1) =>
      engine.submit({ ...src(revision, `${sourceId} ${revision}`), sourceId }, microsoft, { onCancel: () => ended.push(`${sourceId}@${revision}`) });
    for (const id of ['ready', 'failed', 'cancelled', 'replaced']) submit(id);
    submit('replaced', 2);
    submit('dropped');
    engine.discardSource('dropped', microsoft.id);
    x.answer(0);
    x.fail(1, 'network');
    x.fail(2, 'cancelled');
    await settle();
    expect(ended).toEqual(['replaced@1', 'dropped@1', 'cancelled@1']);
    for (let n = 0; n < MAX_TRACKS; n++) submit(`s${n}`);
    expect(ended).toEqual(['replaced@1', 'dropped@1', 'cancelled@1', 'replaced@2']);
  });

  it('runFinal resolves ready or with the failed track; an abort cancels and rejects; nothing scheduled answers from the track', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const ready = engine.runFinal({ sourceId: 's', revision: 1, text: 'hi' }, microsoft);
    x.answer(0, 'ni');
    await expect(ready).resolves.toMatchObject({ status: 'ready', track: { text: 'ni' } });
    await expect(engine.runFinal({ sourceId: 's', revision: 1, text: 'hi' }, microsoft)).resolves.toMatchObject({ status: 'ready' });

    const failed = engine.runFinal({ sourceId: 'f', revision: 1, text: 'hi' }, microsoft);
    x.fail(1, 'network', 'down');
    await expect(failed).resolves.toMatchObject({ status: 'source_fallback', track: { failure: { code: 'network' } } });

    const abort = new AbortController();
    const aborted = engine.runFinal({ sourceId: 'x', revision: 1, text: 'hi' }, microsoft, { signal: abort.signal });
    abort.abort();
    await expect(aborted).rejects.toMatchObject({ failure: { code: 'cancelled', message: 'The text transformation was cancelled.' } });
    expect(x.cancels).toEqual([x.request(2).requestId]);
    expect(engine.getTrack('x', microsoft.id)).toBeUndefined();
    await expect(engine.runFinal({ sourceId: 'y', revision: 1, text: 'hi' }, microsoft, { signal: abort.signal })).rejects.toMatchObject({ failure: { code: 'cancelled' } });

    const superseded = engine.runFinal({ sourceId: 'z', revision: 1, text: 'one' }, microsoft);
    engine.submit(src(2, 'two'), microsoft);
    engine.submit({ ...src(2, 'two'), sourceId: 'z' }, microsoft);
    await expect(superseded).rejects.toMatchObject({ failure: { code: 'cancelled' } });
  });

  it('a long text goes in pieces one after another and joins the answers with the separators of the source', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const text = `${'a'.repeat(4199)}.\n\n${'b '.repeat(3900)}`;
    const run = engine.runFinalBatched({ sourceId: 's', revision: 1, text }, google, { maxChars: 5000 });
    await settle();
    expect(x.requests).toHaveLength(1);
    const id = engine.getTrack('s', google.id)?.id;
    expect(x.request(0).requestId).toBe(`${id}-1`);
    x.answer(0, ' first ');
    await settle();
    expect(x.request(1).requestId).toBe(`${id}-2`);
    x.answer(1, 'second');
    await settle();
    expect(x.request(1).text).toMatch(/^b( b)*$/);
    x.answer(2, 'third');
    await expect(run).resolves.toMatchObject({ status: 'ready', track: { text: 'first\n\nsecond third' } });
    expect(x.requests).toHaveLength(3);
    await expect(engine.runFinalBatched({ sourceId: 's', revision: 0, text }, google, { maxChars: 5000 })).rejects.toMatchObject({ failure: { code: 'cancelled' } });
    await expect(engine.runFinalBatched({ sourceId: 's', revision: 1, text: ' ' }, google, { maxChars: 5000 })).rejects.toThrow('Text source is empty.');
  });

  it('a failing piece keeps the source as fallback; an abort mid-run cancels the piece in flight and leaves no track', async () => {
    const x = scriptedExecutor();
    const engine = new TransformEngine(x.executor);
    const text = 'one. two. three.';
    const failing = engine.runFinalBatched({ sourceId: 'f', revision: 1, text }, microsoft, { maxChars: 10 });
    await settle();
    x.answer(0);
    await settle();
    x.fail(1, 'provider_unavailable', 'gone');
    await expect(failing).resolves.toMatchObject({ status: 'source_fallback', track: { status: 'failed', failure: { message: 'gone' } } });

    const abort = new AbortController();
    const aborted = engine.runFinalBatched({ sourceId: 'a', revision: 1, text }, microsoft, { maxChars: 10, signal: abort.signal });
    await settle();
    abort.abort();
    expect(x.cancels).toEqual([x.request(2).requestId]);
    x.fail(2, 'cancelled');
    await expect(aborted).rejects.toMatchObject({ failure: { code: 'cancelled' } });
    expect(engine.getTrack('a', microsoft.id)).toBeUndefined();
  });
});

describe('workflow runner', () => {
  beforeEach(() => localStorage.clear());

  it('is disabled without a selection and keeps the original on failure', async () => {
    const x = scriptedExecutor();
    const run = { workflow: 'dictation' as const, sourceId: 'd', revision: 1, text: 'hello' };
    await expect(runWorkflow(run, x.executor)).resolves.toEqual({ status: 'disabled', text: 'hello', profile: null, track: null });
    localStorage.setItem(WORKFLOW_KEYS.dictation, google.id);
    const ready = runWorkflow(run, x.executor);
    await settle();
    x.answer(0, 'hallo');
    await expect(ready).resolves.toMatchObject({ status: 'ready', text: 'hallo', profile: { id: google.id } });
    const failed = runWorkflow(run, x.executor);
    await settle();
    x.fail(1, 'rate_limited');
    await expect(failed).resolves.toMatchObject({ status: 'source_fallback', text: 'hello', track: { failure: { code: 'rate_limited' } } });
  });

  // A blank answer would put nothing, or a text with a piece missing, in place of the user's.
  it('keeps the original text when an answer is blank, whole or for one piece', async () => {
    localStorage.setItem(WORKFLOW_KEYS.dictation, microsoft.id);
    localStorage.setItem(WORKFLOW_KEYS.file, microsoft.id);
    const long = `${'one two. '.repeat(300)}end.`;
    for (const [workflow, text, answers] of [
      ['dictation', 'hello', [' \n ']],
      ['file', long, ['eins', '\t']],
    ] as const) {
      const x = scriptedExecutor();
      const run = runWorkflow({ workflow, sourceId: workflow, revision: 1, text }, x.executor);
      for (const [n, answer] of answers.entries()) {
        await settle();
        x.answer(n, answer);
      }
      await expect(run).resolves.toMatchObject({ status: 'source_fallback', text, track: { failure: { code: 'provider_unavailable', sourceCode: 'invalid_response' } } });
      expect(x.requests).toHaveLength(workflow === 'file' ? 2 : 1);
    }
  });

  it('routes the Apple provider to the system bridge, which this platform refuses as unsupported', async () => {
    const calls = installFakeShell((cmd) => {
      if (cmd.startsWith('apple_')) throw { code: 'unsupported_platform', message: 'Apple system services are available only on macOS.' };
      return { requestId: 'r', text: 'broker' };
    });
    await expect(routerExecutor.execute({ requestId: 'r', operation: 'translate', provider: apple.provider, text: 'hi', targetLanguage: 'de' })).rejects.toMatchObject({
      failure: { code: 'unsupported', message: 'Apple system services are available only on macOS.' },
    });
    await expect(routerExecutor.execute({ requestId: 'r', operation: 'polish', provider: apple.provider, text: 'hi' })).rejects.toMatchObject({
      failure: { code: 'unsupported', message: 'Apple Translation supports translation only.' },
    });
    await expect(routerExecutor.execute({ requestId: 'r', operation: 'translate', provider: 'google_free', text: 'hi', targetLanguage: 'de' })).resolves.toMatchObject({ text: 'broker' });
    await routerExecutor.cancel('r');
    expect(calls.map((c) => c.cmd)).toEqual(['apple_translation_capabilities', 'text_provider_translate', 'apple_translation_cancel', 'text_provider_cancel']);
  });
});
