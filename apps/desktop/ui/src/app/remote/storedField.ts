import { useEffect, useRef, useState, type ChangeEvent } from 'react';

// A text field over a stored setting. A new stored value replaces its text, except while it is
// typed in. Each field follows its own value: the answer to a save of another field, which still
// holds this field's old value, must not undo what was typed here (nor send on the value it replaced).
function useStoredField(stored: string, accepted: (text: string) => string) {
  const ref = useRef<HTMLInputElement>(null);
  const [value, setValue] = useState(stored);
  useEffect(() => {
    if (document.activeElement !== ref.current) setValue(stored);
  }, [stored]);
  const onChange = (e: ChangeEvent<HTMLInputElement>) => setValue(accepted(e.target.value));
  return { ref, value, onChange };
}

const asTyped = (text: string) => text;
const digits = (text: string) => text.replace(/\D/g, '').slice(0, 5);

export const useAddressField = (stored: string) => useStoredField(stored, asTyped);
// Digits only; the store keeps a port number.
export const usePortField = (stored: number) => useStoredField(String(stored), digits);
