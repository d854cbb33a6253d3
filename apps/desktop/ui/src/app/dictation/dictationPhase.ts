import type { DictationState } from '../../shared/dictationBubble';

// A dictation take, from the press to the text in the focused application, as one union that
// only this reducer moves. The realtime session under a take runs on the shared session machine;
// the states here are what the bubble shows and what the take may still do.

export type InsertState = 'inserted' | 'paste-dispatched' | 'skipped' | 'failed';

export type DictationPhase =
  | { kind: 'idle' }
  | { kind: 'conflict' }
  | { kind: 'modelLoading' }
  // `longWait`: the take loaded a model first, so its final text may take longer.
  | { kind: 'listening'; longWait: boolean }
  // `restart`: a press came while the take finished; the next take begins once this one is done.
  | { kind: 'transcribing'; restart: boolean }
  | { kind: 'inserting'; restart: boolean }
  | { kind: InsertState; restart: boolean }
  | { kind: 'disposed' };

export type DictationAction =
  | { type: 'conflict' } // a press while live captions hold the microphone
  | { type: 'load' } // the kernel or another model loads first
  | { type: 'listen' } // the microphone and the session open
  | { type: 'captureFailed' }
  | { type: 'hungUp' } // the kernel's socket went while audio flowed
  | { type: 'stop' }
  | { type: 'queueRestart' }
  | { type: 'insert' }
  | { type: 'inserted'; state: InsertState }
  | { type: 'fail' }
  | { type: 'dismiss' }
  | { type: 'dispose' };

export const restartQueued = (phase: DictationPhase): boolean => 'restart' in phase && phase.restart;

const failed = (phase: DictationPhase): DictationPhase => ({ kind: 'failed', restart: restartQueued(phase) });

export function dictationReducer(phase: DictationPhase, action: DictationAction): DictationPhase {
  if (phase.kind === 'disposed') return phase;
  const k = phase.kind;
  switch (action.type) {
    case 'conflict':
      return k === 'idle' ? { kind: 'conflict' } : phase;
    case 'load':
      return k === 'idle' || k === 'modelLoading' ? { kind: 'modelLoading' } : phase;
    case 'listen':
      return k === 'idle' || k === 'modelLoading' ? { kind: 'listening', longWait: k === 'modelLoading' } : phase;
    // Until its text is final the take has nothing to insert without its audio.
    case 'captureFailed':
      return k === 'modelLoading' || k === 'listening' || k === 'transcribing' ? failed(phase) : phase;
    // While finishing, the end of the socket is the end the take waits for.
    case 'hungUp':
      return k === 'listening' ? failed(phase) : phase;
    case 'stop':
      return k === 'listening' ? { kind: 'transcribing', restart: false } : phase;
    case 'queueRestart':
      return phase.kind === 'transcribing' || phase.kind === 'inserting' ? { ...phase, restart: true } : phase;
    case 'insert':
      return phase.kind === 'transcribing' ? { kind: 'inserting', restart: phase.restart } : phase;
    case 'inserted':
      return phase.kind === 'inserting' ? { kind: action.state, restart: phase.restart } : phase;
    case 'fail':
      return failed(phase);
    case 'dismiss':
      return { kind: 'idle' };
    case 'dispose':
      return { kind: 'disposed' };
  }
}

// What the bubble shows; a disposed controller shows nothing.
export const viewState = (phase: DictationPhase): DictationState => (phase.kind === 'disposed' ? 'idle' : phase.kind);
