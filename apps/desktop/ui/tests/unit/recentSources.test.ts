// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { RecentSources, type CaptureRecord } from '../../src/app/history/recentSources';

const T0 = 1_800_000_000;
const at = (sec: number) => new Date(sec * 1000).toISOString();
const file = (name: string, sec: number, grantId = `g-${name}-${sec}`): CaptureRecord => ({ kind: 'source', grantId, path: `/m/${name}`, sourceName: name, entryKind: 'file', capturedAtSec: sec });
const recording = (dictation: boolean, sec: number): CaptureRecord => ({ kind: 'recording', path: `/r/${sec}.wav`, sourceName: dictation ? 'Dictation' : 'Live', entryKind: 'live', dictation, capturedAtSec: sec });

describe('the recent-source registry', () => {
  it.each([
    ['a file of the same name 90 s before', file('talk.wav', T0 - 90), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav', createdAt: at(T0) }, true],
    ['a file of the same name 3 minutes before', file('talk.wav', T0 - 180), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav', createdAt: at(T0) }, false],
    ['a file of another name', file('other.wav', T0), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav', createdAt: at(T0) }, false],
    ['a file whose name holds a backslash', file('back\\slash.wav', T0), { id: 'e', kind: 'file' as const, sourceName: 'slash.wav', createdAt: at(T0) }, true],
    ['a file whose name holds a line break', file('two\nlines.wav', T0), { id: 'e', kind: 'file' as const, sourceName: 'twolines.wav', createdAt: at(T0) }, true],
    ['a file whose name starts with a space', file(' talk.wav', T0), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav', createdAt: at(T0) }, true],
    // The store trims U+0085, which is white space, and keeps U+FEFF, which is not.
    ['a file whose name ends in U+0085', file('talk.wav\u0085', T0), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav', createdAt: at(T0) }, true],
    ['a file whose name ends in U+FEFF', file('talk.wav\uFEFF', T0), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav\uFEFF', createdAt: at(T0) }, true],
    ['a file whose name ends in U+FEFF for an entry without it', file('talk.wav\uFEFF', T0), { id: 'e', kind: 'file' as const, sourceName: 'talk.wav', createdAt: at(T0) }, false],
    ['a file whose name only ends like the entry', file('back\\slash.wav', T0), { id: 'e', kind: 'file' as const, sourceName: 'lash.wav', createdAt: at(T0) }, false],
    ['a dictation recording 90 s before a dictation entry', recording(true, T0 - 90), { id: 'e', kind: 'live' as const, sourceName: 'Dictation', createdAt: at(T0) }, true],
    ['a dictation recording 3 minutes before', recording(true, T0 - 180), { id: 'e', kind: 'live' as const, sourceName: 'Dictation', createdAt: at(T0) }, false],
    ['a live recording for a dictation entry', recording(false, T0), { id: 'e', kind: 'live' as const, sourceName: 'Dictation', createdAt: at(T0) }, false],
  ])('links %s: %s', (_name, capture, entry, linked) => {
    const registry = new RecentSources();
    registry.record(capture, T0);
    registry.match([entry]);
    expect(registry.linkOf('e') !== undefined).toBe(linked);
  });

  it('takes the nearest capture and uses each capture once', () => {
    const registry = new RecentSources();
    registry.record(file('talk.wav', T0 - 60, 'far'), T0);
    registry.record(file('talk.wav', T0 - 5, 'near'), T0);
    registry.match([
      { id: 'a', kind: 'file', sourceName: 'talk.wav', createdAt: at(T0) },
      { id: 'b', kind: 'file', sourceName: 'talk.wav', createdAt: at(T0) },
      { id: 'c', kind: 'file', sourceName: 'talk.wav', createdAt: at(T0) },
    ]);
    expect([registry.linkOf('a')?.grantId, registry.linkOf('b')?.grantId, registry.linkOf('c')]).toEqual(['near', 'far', undefined]);
    registry.forget('a');
    expect(registry.linkOf('a')).toBeUndefined();
  });

  it('keeps six hours of captures, at most the newest 64', () => {
    const registry = new RecentSources();
    registry.record(file('old.wav', T0 - 21_601), T0);
    for (let i = 0; i < 65; i += 1) registry.record(file(`n${i}.wav`, T0 - 65 + i), T0);
    registry.match([
      { id: 'old', kind: 'file', sourceName: 'old.wav', createdAt: at(T0 - 21_601) },
      { id: 'first', kind: 'file', sourceName: 'n0.wav', createdAt: at(T0 - 65) },
      { id: 'last', kind: 'file', sourceName: 'n64.wav', createdAt: at(T0 - 1) },
    ]);
    expect([registry.linkOf('old'), registry.linkOf('first'), registry.linkOf('last')?.path]).toEqual([undefined, undefined, '/m/n64.wav']);
  });
});
