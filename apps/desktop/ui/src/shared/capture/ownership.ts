// Only one of live captions and dictation captures at a time.

export type CaptureOwner = 'live' | 'dictation';

export interface CaptureOwnership {
  owner: CaptureOwner;
  generation: number;
}

let held: CaptureOwnership | null = null;
let generation = 0;

export function claimCaptureOwnership(owner: CaptureOwner): CaptureOwnership | null {
  if (held) return null;
  held = { owner, generation: ++generation };
  return held;
}

export function releaseCaptureOwnership(token: CaptureOwnership | null): void {
  if (token && held && held.owner === token.owner && held.generation === token.generation) held = null;
}

export const currentCaptureOwner = (): CaptureOwner | null => held?.owner ?? null;
