import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from '@playwright/test';

export type WindowLabel = 'main' | 'live-overlay' | 'dictation-overlay';

interface BridgeInfo {
  port: number;
  control: string;
  windows: Record<WindowLabel, { token: string; url: string }>;
}

// A new home whose download source is the one an English page asks for at start (the engine
// is older than the first-party endpoints), so that the kernel is not restarted for it. Past
// onboarding unless a test is about it.
export function freshHome({ onboarded }: { onboarded: boolean }): string {
  const home = mkdtempSync(join(tmpdir(), 'vestral-ui-home-'));
  writeFileSync(join(home, 'config.json'), JSON.stringify({ download_source: { mode: 'pinned', source: 'hf' } }));
  if (onboarded) writeFileSync(join(home, 'onboarding-complete'), '');
  return home;
}

// The test build of the application with a fresh home and runtime folder; it supervises the
// real kernel. Only the process started here is ended.
export class TestApp {
  private constructor(
    readonly info: BridgeInfo,
    readonly home: string,
    private readonly runtime: string,
    private readonly child: ChildProcess,
  ) {}

  // `env` adds to the application's environment (a stand-in kernel, say); `dirs` are the home
  // and runtime folders of an earlier run.
  static async start(env: Record<string, string> = {}, dirs?: { home: string; runtime: string }, home = { onboarded: true }): Promise<TestApp> {
    const exe = process.env.VESTRAL_DESKTOP_TEST_BRIDGE;
    if (!exe) throw new Error('VESTRAL_DESKTOP_TEST_BRIDGE names the test build of the application');
    const homeDir = dirs?.home ?? freshHome(home);
    const runtime = dirs?.runtime ?? mkdtempSync(join(tmpdir(), 'vestral-ui-run-'));
    // The home is also the user's home, so that what the application keeps in the user's folders
    // (saved recordings, say) stays in it.
    const child = spawn(exe, [], {
      env: {
        ...process.env, VESTRAL_HOME: homeDir, HOME: homeDir, XDG_RUNTIME_DIR: runtime,
        XDG_DATA_HOME: join(homeDir, '.local', 'share'), XDG_CONFIG_HOME: join(homeDir, '.config'), ...env,
      },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const lines = createInterface({ input: child.stdout! });
    const first = await new Promise<string>((resolve, reject) => {
      lines.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`the application ended with ${code} before it listened`)));
    });
    return new TestApp(JSON.parse(first) as BridgeInfo, homeDir, runtime, child);
  }

  private async end(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await ended;
  }

  async stop(): Promise<void> {
    await this.end();
    for (const dir of [this.home, this.runtime]) rmSync(dir, { recursive: true, force: true });
  }

  // The application quit and started again on the same home; the new run owns the folders.
  async relaunch(): Promise<TestApp> {
    await this.end();
    return TestApp.start({}, { home: this.home, runtime: this.runtime });
  }

  url(label: WindowLabel): string {
    return this.info.windows[label].url;
  }

  log(): string {
    return this.file('desktop.log');
  }

  // A file of the home as text; empty when there is none.
  file(name: string): string {
    try {
      return readFileSync(join(this.home, name), 'utf8');
    } catch {
      return '';
    }
  }

  localSettings(): Record<string, string> | null {
    try {
      return JSON.parse(readFileSync(join(this.home, 'desktop-local-settings.json'), 'utf8')) as Record<string, string>;
    } catch {
      return null;
    }
  }

  // One request on the control socket, sent from a page of the bridge's origin.
  control(page: Page, message: object): Promise<Record<string, unknown>> {
    return page.evaluate(
      ([port, token, m]) =>
        new Promise<Record<string, unknown>>((resolve) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}/control?token=${token}`);
          ws.onopen = () => ws.send(JSON.stringify(m));
          ws.onmessage = (e) => {
            ws.close();
            resolve(JSON.parse(String(e.data)) as Record<string, unknown>);
          };
        }),
      [this.info.port, this.info.control, message] as const,
    );
  }

  // An invoke as the page's window, over a socket of its own (the bundle exposes no client).
  invokeAs(page: Page, label: WindowLabel, cmd: string, args: object = {}): Promise<{ ok?: unknown; err?: unknown }> {
    return page.evaluate(
      ([port, token, c, a]) =>
        new Promise<{ ok?: unknown; err?: unknown }>((resolve) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}/ipc?token=${token}`);
          ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: c, payload: a }));
          ws.onmessage = (e) => {
            const msg = JSON.parse(String(e.data)) as { id?: number; ok: boolean; body: string };
            if (msg.id !== 1) return;
            ws.close();
            const body = JSON.parse(msg.body) as unknown;
            resolve(msg.ok ? { ok: body } : { err: body });
          };
        }),
      [this.info.port, this.info.windows[label].token, cmd, args] as const,
    );
  }
}

// Records security-policy violations from the first script of every page of the context on.
export const recordPolicyViolations = () => {
  const seen: string[] = [];
  (window as unknown as { __policyViolations: string[] }).__policyViolations = seen;
  document.addEventListener('securitypolicyviolation', (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
};
