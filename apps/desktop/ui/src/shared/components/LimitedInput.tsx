import { useRef, type InputHTMLAttributes } from 'react';
import { limitEdit } from '../codePoints';

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'maxLength'> & {
  value: string;
  // In code points, as the kernel counts: the browser's own limit counts UTF-16 units.
  limit: number;
  onValue: (text: string) => void;
};

// A text field whose typing limit counts characters as the kernel does and never keeps half of
// a surrogate pair or of a grapheme cluster.
export function LimitedInput({ value, limit, onValue, onCompositionStart, onCompositionEnd, ...rest }: Props) {
  // The text as an input method's composition began: cutting its text while it is being
  // composed would break it, so the limit holds once the composition ends.
  const composedFrom = useRef<string | null>(null);
  const hold = (field: HTMLInputElement, before: string) => {
    const cut = limitEdit(before, field.value, limit);
    if (cut) {
      // Set here, so that the field and the caret show the cut edit at once.
      field.value = cut.text;
      field.setSelectionRange(cut.caret, cut.caret);
    }
    onValue(cut ? cut.text : field.value);
  };
  return (
    <input
      {...rest}
      value={value}
      onChange={(e) => (composedFrom.current === null ? hold(e.target, value) : onValue(e.target.value))}
      onCompositionStart={(e) => {
        composedFrom.current = value;
        onCompositionStart?.(e);
      }}
      onCompositionEnd={(e) => {
        const before = composedFrom.current ?? value;
        composedFrom.current = null;
        hold(e.currentTarget, before);
        onCompositionEnd?.(e);
      }}
    />
  );
}
