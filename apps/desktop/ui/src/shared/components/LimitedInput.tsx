import type { InputHTMLAttributes } from 'react';
import { limitEdit } from '../codePoints';

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'maxLength'> & {
  value: string;
  // In code points, as the kernel counts: the browser's own limit counts UTF-16 units.
  limit: number;
  onValue: (text: string) => void;
};

// A text field whose typing limit counts characters as the kernel does and never keeps half of
// a surrogate pair or of a grapheme cluster.
export function LimitedInput({ value, limit, onValue, ...rest }: Props) {
  return (
    <input
      {...rest}
      value={value}
      onChange={(e) => {
        const field = e.target;
        const cut = limitEdit(value, field.value, limit);
        if (cut) {
          // Set here, so that the field and the caret show the cut edit at once.
          field.value = cut.text;
          field.setSelectionRange(cut.caret, cut.caret);
        }
        onValue(cut ? cut.text : field.value);
      }}
    />
  );
}
