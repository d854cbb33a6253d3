import { useEffect, useState } from 'react';

// How long "Copied" shows after a copy.
export const COPIED_MS = 1600;

// What was just copied (a row's key, or true), cleared again after COPIED_MS.
export function useCopiedMark<T>(): [T | null, (value: T) => void] {
  const [copied, setCopied] = useState<T | null>(null);
  useEffect(() => {
    if (copied === null) return;
    const timer = setTimeout(() => setCopied(null), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return [copied, setCopied];
}
