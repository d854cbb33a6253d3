// @vitest-environment node
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { en } from '../../src/shared/i18n/en';
import { zhCN } from '../../src/shared/i18n/zh-CN';

const i18nDir = fileURLToPath(new URL('../../src/shared/i18n/', import.meta.url));
const english: Record<string, string> = en;
const chinese: Record<string, string> = zhCN;
const inventory = Object.keys(english);
const glossary = JSON.parse(readFileSync(join(i18nDir, 'glossary.zh-CN.json'), 'utf8')) as Record<string, string>;

// Texts that read the same in both languages: product and service names, acronyms, format names.
const LANGUAGE_NEUTRAL = new Set<string>([
  'advanced.hfTokenPlaceholder', // the start of a token, "hf_…"
  'advanced.inferenceKernel.cpu', // processor and GPU interface names
  'advanced.inferenceKernel.vulkan',
  'advanced.inferenceKernel.cuda',
  'advanced.inferenceKernel.hip',
  'settings.device.cpu',
  'settings.device.accelerated',
  'settings.about.github', // the name of the service hosting the source
  'settings.voiceIdEmbedderRedimnet', // model names
  'settings.voiceIdEmbedderWespeaker',
]);

// English texts that hold a glossary term whose Chinese rendering does not fit the sentence.
const GLOSSARY_EXCEPTIONS: Record<string, string> = {};

const WIDE = /[\u2E80-\u30FF\u31F0-\uFAFF\uFF01-\uFF65]|[\u{20000}-\u{2FA1F}]/u;
const ASCII_AFTER_WIDE = /(?:[\u2E80-\u30FF\u31F0-\uFAFF\uFF01-\uFF65]|[\u{20000}-\u{2FA1F}])[,.?!:;]/u;

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9]+)\}/g)].map((m) => m[1]).sort();
const tags = (text: string) => [...text.matchAll(/<\/?(\w+)>/g)].map((m) => m[0]).sort();

function termPattern(term: string): RegExp {
  const stem = term.endsWith('e') ? `${term}|${term.slice(0, -1)}(?=ing)` : term;
  return new RegExp(`\\b(?:${stem})(?:s|es|d|ed|ing)?\\b`, 'i');
}

describe('interface texts', () => {
  it('zh-CN holds exactly the English keys', () => {
    expect(Object.keys(chinese).sort()).toEqual([...inventory].sort());
  });

  it('each zh-CN text has the placeholders and tags of its English text', () => {
    const mismatched = inventory.filter(
      (k) =>
        placeholders(english[k]!).join() !== placeholders(chinese[k]!).join() ||
        tags(english[k]!).join() !== tags(chinese[k]!).join(),
    );
    expect(mismatched).toEqual([]);
  });

  it('counted texts come in .one/.other pairs', () => {
    const unpaired = inventory.filter((k) => {
      const m = /^(.*)\.(one|other)$/.exec(k);
      return m !== null && !inventory.includes(`${m[1]}.${m[2] === 'one' ? 'other' : 'one'}`);
    });
    expect(unpaired).toEqual([]);
  });

  it('each zh-CN text is Chinese, not a copy of the English', () => {
    const untranslated = inventory.filter(
      (k) => !LANGUAGE_NEUTRAL.has(k) && (chinese[k] === english[k] || !WIDE.test(chinese[k]!)),
    );
    expect(untranslated).toEqual([]);
  });

  it('glossary terms keep their one Chinese rendering', () => {
    const misses: string[] = [];
    for (const k of inventory) {
      for (const [term, rendering] of Object.entries(glossary)) {
        if (GLOSSARY_EXCEPTIONS[k] === term) continue;
        if (termPattern(term).test(english[k]!.replace(/\{\w+\}/g, '')) && !chinese[k]!.includes(rendering)) misses.push(`${k}: ${term}`);
      }
    }
    expect(misses).toEqual([]);
  });

  it('no ASCII punctuation follows a Chinese character', () => {
    expect(inventory.filter((k) => ASCII_AFTER_WIDE.test(chinese[k]!))).toEqual([]);
  });
});
