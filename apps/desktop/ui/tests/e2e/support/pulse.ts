import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Where the default microphone's sound comes from: what the speakers play, a null sink "room" of
// its own (so that the microphone and the speakers' monitor hear different clips), or nothing (no
// source but the monitor, which is no microphone). With `both` the default microphone hears the
// speakers and a second one, "RoomMic", the room.
export type Microphone = 'speakers' | 'room' | 'none' | 'both';

// A private PulseAudio server: a null sink "speakers", the default output, and a microphone as
// `microphone` says. Only the process started here is ended.
export class PulseServer {
  private constructor(
    private readonly dir: string,
    private readonly child: ChildProcess,
    readonly env: Record<string, string>,
  ) {}

  static async start({ microphone = 'speakers' }: { microphone?: Microphone } = {}): Promise<PulseServer> {
    const dir = mkdtempSync(join(tmpdir(), 'vestral-pulse-'));
    const runtime = join(dir, 'runtime');
    mkdirSync(runtime);
    chmodSync(runtime, 0o700);
    mkdirSync(join(dir, 'home'));
    const script = join(dir, 'test.pa');
    writeFileSync(
      script,
      [
        'load-module module-native-protocol-unix auth-anonymous=1',
        'load-module module-null-sink sink_name=speakers rate=48000 channels=2',
        ...(microphone === 'room' || microphone === 'both' ? ['load-module module-null-sink sink_name=room rate=48000 channels=2'] : []),
        ...(microphone === 'none'
          ? ['set-default-source speakers.monitor']
          : [
              `load-module module-remap-source master=${microphone === 'room' ? 'room' : 'speakers'}.monitor source_name=mic source_properties=device.description=SinkMic`,
              'set-default-source mic',
            ]),
        ...(microphone === 'both' ? ['load-module module-remap-source master=room.monitor source_name=roommic source_properties=device.description=RoomMic'] : []),
        'set-default-sink speakers',
        '',
      ].join('\n'),
    );
    const env = { PULSE_SERVER: `unix:${join(runtime, 'pulse', 'native')}` };
    const childEnv = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: join(dir, 'home'), ...env };
    const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', `--log-target=file:${join(dir, 'pulse.log')}`, '-F', script], {
      env: childEnv,
      stdio: 'ignore',
    });
    const server = new PulseServer(dir, child, env);
    for (let i = 0; i < 100; i++) {
      try {
        execFileSync('pactl', ['info'], { env: { ...process.env, ...env }, stdio: 'ignore' });
        return server;
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await server.stop();
    throw new Error('the private PulseAudio server did not start');
  }

  // Plays a WAV file into a null sink and resolves when it has played.
  play(file: string, sink: 'speakers' | 'room' = 'speakers'): Promise<void> {
    return new Promise((resolve, reject) => {
      const p = spawn('paplay', ['-d', sink, file], { env: { ...process.env, ...this.env }, stdio: 'ignore' });
      p.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay ended with ${code}`))));
    });
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await ended;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
