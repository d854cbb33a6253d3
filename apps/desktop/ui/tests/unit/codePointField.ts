import { fireEvent } from '@testing-library/react';
import { expect } from 'vitest';

// A field bounded as the kernel bounds it: `limit` characters of any plane, no half pair kept.
export function expectCodePointLimit(input: HTMLInputElement, limit: number): void {
  // The browser's own limit counts UTF-16 units, half as many emoji.
  expect(input.maxLength).toBe(-1);
  for (const [typed, kept] of [
    ['a'.repeat(limit), 'a'.repeat(limit)],
    ['😀'.repeat(limit), '😀'.repeat(limit)],
    ['😀'.repeat(limit + 1), '😀'.repeat(limit)],
    ['a'.repeat(limit - 1) + '😀😀', 'a'.repeat(limit - 1) + '😀'],
  ] as const) {
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.change(input, { target: { value: typed } });
    expect(input.value, `${typed.length} units typed`).toBe(kept);
  }
  // A paste inside the text is cut there, and the caret stays after what was kept of it.
  const b = (n: number) => 'b'.repeat(n);
  fireEvent.change(input, { target: { value: b(limit - 1) } });
  fireEvent.change(input, { target: { value: b(10) + '😀😀' + b(limit - 11) } });
  expect([input.value, input.selectionStart]).toEqual([b(10) + '😀' + b(limit - 11), 12]);
  // An input method's text is left whole while it is composed and cut once it is committed.
  fireEvent.change(input, { target: { value: b(limit - 1) } });
  fireEvent.compositionStart(input);
  fireEvent.change(input, { target: { value: b(limit - 1) + 'zhang' } });
  expect(input.value).toBe(b(limit - 1) + 'zhang');
  fireEvent.change(input, { target: { value: b(limit - 1) + '张三' } });
  fireEvent.compositionEnd(input);
  expect(input.value).toBe(b(limit - 1) + '张');
}
