import { readFileSync } from 'node:fs';
import { expect, it } from 'vitest';

import { buildExportContent, readTranscriptBody } from '../../src/app/transcript';

interface KernelRendering {
  verbose_json: string;
  srt: string;
  vtt: string;
  markdown: string;
}

// Transcripts a kernel rendered, saved by the kernel's render test: VESTRAL_TRANSCRIPT_REPLIES
// names a JSON list of one transcript's verbose_json, srt, vtt and markdown replies each.
it('exports a kernel transcript as the kernel renders it in the same format', () => {
  const file = process.env.VESTRAL_TRANSCRIPT_REPLIES;
  expect(file, 'VESTRAL_TRANSCRIPT_REPLIES names the kernel replies').toBeTruthy();
  const replies = JSON.parse(readFileSync(file as string, 'utf8')) as KernelRendering[];
  expect(replies.length).toBeGreaterThan(0);
  for (const reply of replies) {
    const transcript = readTranscriptBody(reply.verbose_json);
    expect(buildExportContent(transcript, reply.verbose_json, 'SRT')).toBe(reply.srt);
    expect(buildExportContent(transcript, reply.verbose_json, 'VTT')).toBe(reply.vtt);
    expect(buildExportContent(transcript, reply.verbose_json, 'Markdown')).toBe(reply.markdown);
  }
});
