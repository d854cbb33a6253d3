import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { expect } from '@playwright/test';

const run = promisify(execFile);

// Ends a child started here and waits for it to be gone.
async function end(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await ended;
}

// A private X server (Xvfb) for the desktop side, with xdotool as the user's hands and the small
// text field of the dictation tests as the focused application. Only what is started here is ended.
export class XSession {
  private readonly children: ChildProcess[] = [];

  private constructor(
    private readonly xvfb: ChildProcess,
    readonly display: string,
  ) {}

  static async start(): Promise<XSession> {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const number = await new Promise<string>((resolve, reject) => {
      createInterface({ input: xvfb.stdio[3] as NodeJS.ReadableStream }).once('line', resolve);
      xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code} before it named its display`)));
    });
    return new XSession(xvfb, `:${number.trim()}`);
  }

  get env(): Record<string, string> {
    return { DISPLAY: this.display };
  }

  async xdotool(...args: string[]): Promise<void> {
    await run('xdotool', args, { env: { ...process.env, ...this.env } });
  }

  // Copies `text` as another application would: xclip serves it until someone else takes the clipboard.
  async copy(text: string): Promise<void> {
    const xclip = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { env: { ...process.env, ...this.env }, stdio: ['pipe', 'ignore', 'ignore'] });
    this.children.push(xclip);
    xclip.stdin!.end(text);
    await expect.poll(() => this.clipboard(), { timeout: 10_000 }).toBe(text);
  }

  async clipboard(): Promise<string> {
    try {
      return (await run('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, ...this.env }, timeout: 5000 })).stdout;
    } catch {
      return '';
    }
  }

  // Starts the text field, which takes the keyboard focus; what it printed so far, on demand.
  async textTarget(): Promise<{ output: () => string }> {
    const exe = process.env.VESTRAL_X11_TEXT_TARGET;
    if (!exe) throw new Error('VESTRAL_X11_TEXT_TARGET names the text field program of the dictation tests');
    const child = spawn(exe, [], { env: { ...process.env, ...this.env }, stdio: ['ignore', 'pipe', 'ignore'] });
    this.children.push(child);
    let printed = '';
    child.stdout!.setEncoding('utf8');
    child.stdout!.on('data', (chunk: string) => (printed += chunk));
    await expect.poll(() => printed, { timeout: 30_000 }).toContain('ready\n');
    const start = printed.indexOf('ready\n') + 'ready\n'.length;
    return { output: () => printed.slice(start) };
  }

  async stop(): Promise<void> {
    for (const child of this.children) await end(child);
    await end(this.xvfb);
  }
}
