import { normalizeHotwords } from '../preferences/record';

// A text file's entries: separated by line breaks (LF or CR LF) or commas.
export const splitHotwords = (text: string) => normalizeHotwords(text.split(/\r?\n|,/));

// Imported entries go after the existing ones, whose spellings win.
export const mergeImported = (existing: readonly string[], imported: readonly string[]) => normalizeHotwords([...existing, ...imported]);

// One entry per line, no trailing line feed.
export const hotwordsFileText = (list: readonly string[]) => list.join('\n');

export const hasHotword = (list: readonly string[], word: string) => list.some((w) => w.toLocaleLowerCase() === word.trim().toLocaleLowerCase());
