// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isVideoPath, mediaTypeOf } from '../../src/app/transcript';

describe('preview media types', () => {
  it.each([
    ['/a/talk.WAV', 'audio/wav', false],
    ['C:\\rec\\song.mp3', 'audio/mpeg', false],
    ['x.m4a', 'audio/mp4', false],
    ['x.mp4a', 'audio/mp4', false],
    ['x.oga', 'audio/ogg', false],
    ['x.opus', 'audio/opus', false],
    ['clip.mp4', 'video/mp4', true],
    ['clip.qta', 'video/quicktime', true],
    ['clip.mkv', 'video/x-matroska', true],
    ['clip.webm', 'video/webm', true],
    ['notes.aiff', 'application/octet-stream', false],
    ['/dir.mp4/noext', 'application/octet-stream', false],
  ])('%s is %s', (path, type, video) => {
    expect(mediaTypeOf(path)).toBe(type);
    expect(isVideoPath(path)).toBe(video);
  });
});
