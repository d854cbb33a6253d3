// The dictation page's animated example: hold the key, words appear, release and it lands.
import { ownValue } from '../../shared/ownValue';

export type TutorialPhase = 'hold' | 'speak' | 'done';

const SAMPLE: Record<string, { tokens: string[]; joiner: string; step: number }> = {
  en: { tokens: ['Every', 'word', 'here', 'was', 'spoken', 'out', 'loud,', 'never', 'typed.'], joiner: ' ', step: 235 },
  'zh-CN': { tokens: ['这里', '的', '每', '一个', '字', '都是', '说', '出来', '的。'], joiner: '', step: 150 },
};

export const tutorialSample = (locale: string) => ownValue(SAMPLE, locale) ?? SAMPLE.en!;

const SPEAK_AT = 1250;
const FIRST_TOKEN_AT = 1500;
const DONE_AFTER_LAST = 320;
const LOOP_AFTER_LAST = 2600;

export const tutorialLoopLength = (locale: string) => {
  const { tokens, step } = tutorialSample(locale);
  return FIRST_TOKEN_AT + (tokens.length - 1) * step + LOOP_AFTER_LAST;
};

// The frame at a time into the loop: its phase and how many tokens show.
export function tutorialFrame(locale: string, ms: number): { phase: TutorialPhase; shown: number } {
  const { tokens, step } = tutorialSample(locale);
  const t = ms % tutorialLoopLength(locale);
  const lastAt = FIRST_TOKEN_AT + (tokens.length - 1) * step;
  const shown = t < FIRST_TOKEN_AT ? 0 : Math.min(tokens.length, Math.floor((t - FIRST_TOKEN_AT) / step) + 1);
  const phase: TutorialPhase = t < SPEAK_AT ? 'hold' : t < lastAt + DONE_AFTER_LAST ? 'speak' : 'done';
  return { phase, shown };
}

export const tutorialText = (locale: string, shown: number) => {
  const { tokens, joiner } = tutorialSample(locale);
  return tokens.slice(0, shown).join(joiner);
};
