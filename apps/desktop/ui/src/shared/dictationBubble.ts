// The dictation bubble's words and state: what the dictation controller publishes, what the main
// window mirrors into the overlay window, and what the overlay draws.

export type DictationState =
  | 'idle'
  | 'modelLoading'
  | 'listening'
  | 'transcribing'
  | 'inserting'
  | 'inserted'
  | 'paste-dispatched'
  | 'skipped'
  | 'failed'
  | 'conflict';

// Onboarding's practice bubble ends on 'done'.
export type BubbleState = DictationState | 'done';

export interface BubbleWords {
  state: DictationState;
  words: readonly string[];
  text: string;
  detail: string | null;
}

// The controller's view: the bubble's words, and whether the text is typed live instead.
export interface DictationView extends BubbleWords {
  liveInsert: boolean;
}
