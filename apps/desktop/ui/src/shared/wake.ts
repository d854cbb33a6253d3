// Notices that the machine slept: a 5 s ticker whose gap grew to 30 s or more. Handlers run at
// most once per 5 s, so one long sleep is one wake.
export interface WakeInfo {
  estimatedSleepMs: number;
}
type WakeHandler = (info: WakeInfo) => void;

const TICK_MS = 5_000;
const SLEEP_GAP_MS = 30_000;

const handlers = new Set<WakeHandler>();
let timer: ReturnType<typeof setInterval> | undefined;
let lastTick = 0;
let lastWake = -Infinity;

function tick(): void {
  const now = Date.now();
  const gap = now - lastTick;
  lastTick = now;
  if (gap < SLEEP_GAP_MS || now - lastWake < TICK_MS) return;
  lastWake = now;
  for (const handler of [...handlers]) {
    try {
      handler({ estimatedSleepMs: gap });
    } catch (error) {
      console.warn('System-wake handler failed', error);
    }
  }
}

const onVisibility = () => {
  if (document.visibilityState === 'visible') tick();
};

export function onSystemWake(handler: WakeHandler): () => void {
  handlers.add(handler);
  if (handlers.size === 1) {
    lastTick = Date.now();
    timer = setInterval(tick, TICK_MS);
    document.addEventListener('visibilitychange', onVisibility);
  }
  return () => {
    if (!handlers.delete(handler) || handlers.size > 0) return;
    clearInterval(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}
