// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DEFAULT_AUDIO_EXTENSIONS } from '../../src/shared/kernel/health';
import { droppedPaths, extensionOf, isModelPackage, recognizedExtensions, selectedFileFrom } from '../../src/app/transcribe/selectedFile';

describe('the selected file', () => {
  it.each([
    ['talk.MP3', 'mp3'],
    ['archive.tar.gz', 'gz'],
    ['.hidden', null],
    ['trailing.', null],
    ['plain', null],
  ])('%s has the extension %s', (name, extension) => {
    expect(extensionOf(name)).toBe(extension);
  });

  it.each([
    [{ displayName: 'talk.WAV', path: '/a/b.bin' }, 'talk.WAV', 'recognized'],
    [{ displayName: '  ', path: '/a/clip.xyz' }, 'clip.xyz', 'unknown'],
    [{ displayName: '', path: '/a/noext' }, 'noext', 'missing'],
    [{ displayName: '', path: '/' }, 'Selected file', 'missing'],
  ])('names %o %s with status %s', (grant, name, status) => {
    const file = selectedFileFrom({ id: 'g', sizeBytes: 1, ...grant }, 'picker', ['wav', 'mp3'], 'Selected file');
    expect([file.displayName, file.extensionStatus]).toEqual([name, status]);
  });

  it('takes the kernel list cleaned, else keeps the built-in one', () => {
    expect(recognizedExtensions([' .WAV', 'mp3', '', 'wav', '..Flac'])).toEqual(['wav', 'mp3', 'flac']);
    expect(recognizedExtensions(['  ', '.'])).toEqual(DEFAULT_AUDIO_EXTENSIONS);
    expect(recognizedExtensions(undefined)).toEqual(DEFAULT_AUDIO_EXTENSIONS);
  });

  it('tells model packages apart by their extension', () => {
    expect([isModelPackage('/x/m.VSTR'), isModelPackage('/x/vstr'), isModelPackage('C:\\x\\m.vstr.wav')]).toEqual([true, false, false]);
  });

  it('reads a drop from its file paths, else from the file URIs of its list', () => {
    expect(droppedPaths([{ path: '/a.wav' }, { path: '/b.wav' }], 'file:///c.wav')).toEqual(['/a.wav', '/b.wav']);
    expect(droppedPaths([{}], '# comment\r\nhttps://x/y.wav\r\nfile:///tmp/my%20talk.wav\n')).toEqual(['/tmp/my talk.wav']);
    expect(droppedPaths([], '')).toEqual([]);
  });
});
