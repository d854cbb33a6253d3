import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect } from '@playwright/test';

// A private session bus with gnome-keyring's secret service, for an application that keeps
// secrets in the system credential store. Only the processes started here are ended.
export class PrivateKeyring {
  private constructor(
    private readonly dir: string,
    private readonly busPid: number,
    private readonly keyring: ChildProcess,
    readonly address: string,
  ) {}

  static async start(): Promise<PrivateKeyring> {
    const dir = mkdtempSync(join(tmpdir(), 'vestral-keyring-'));
    const [address, pid] = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' }).trim().split('\n');
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address!, HOME: dir, XDG_DATA_HOME: join(dir, 'data') };
    const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    keyring.stdin!.end('pw');
    const owned = () =>
      execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    await expect.poll(owned, { timeout: 10_000 }).toContain('boolean true');
    return new PrivateKeyring(dir, Number(pid), keyring, address!);
  }

  // What the application needs to reach this keyring.
  get env(): Record<string, string> {
    return { DBUS_SESSION_BUS_ADDRESS: this.address };
  }

  // The secrets stored under a service, as secret-tool lists them.
  secrets(service: string): string[] {
    const out = execFileSync('secret-tool', ['search', '--all', 'service', service], { env: { ...process.env, ...this.env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return [...out.matchAll(/^secret = (.*)$/gm)].map((m) => m[1]!);
  }

  async stop(): Promise<void> {
    if (this.keyring.exitCode === null) {
      const ended = new Promise((resolve) => this.keyring.once('exit', resolve));
      this.keyring.kill('SIGTERM');
      await ended;
    }
    process.kill(this.busPid, 'SIGTERM');
    rmSync(this.dir, { recursive: true, force: true });
  }
}
