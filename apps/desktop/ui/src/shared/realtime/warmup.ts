import { logFrontendLine } from '../log';
import { getHealth } from '../kernel';

// Loads the live model before the user starts; one warm-up at a time for the whole page.

export interface WarmupOptions {
  source: string;
  resolveBaseUrl: () => Promise<string>;
  resolveModel: () => Promise<unknown>;
  getHealthImpl?: (baseUrl: string) => Promise<{ modelResident?: boolean }>;
}

const POLL_MS = 400;
const LIMIT_MS = 8_000;
let running: Promise<void> | null = null;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function warm({ source, resolveBaseUrl, resolveModel, getHealthImpl }: WarmupOptions): Promise<void> {
  try {
    const [baseUrl] = await Promise.all([resolveBaseUrl(), resolveModel()]);
    const health = getHealthImpl ?? ((url: string) => getHealth(url));
    const began = Date.now();
    for (;;) {
      const reply = await health(baseUrl);
      if (reply.modelResident !== false || Date.now() - began >= LIMIT_MS) return;
      await pause(POLL_MS);
    }
  } catch (error) {
    logFrontendLine(`realtime warmup (${source}): failed -- ${error instanceof Error ? error.message : String(error)}`);
  }
}

export function prewarmRealtimeModel(options: WarmupOptions): Promise<void> {
  running ??= warm(options).finally(() => {
    running = null;
  });
  return running;
}
