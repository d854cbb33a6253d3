import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, closeSync, constants, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Where the default microphone's sound comes from: what the speakers play, a null sink "room" of
// its own (so that the microphone and the speakers' monitor hear different clips), or nothing (no
// source but the monitor, which is no microphone). With `both` the default microphone hears the
// speakers and a second one, "RoomMic", the room. With `fifo` it is a 16 kHz mono pipe source that
// the test speaks into.
export type Microphone = 'speakers' | 'room' | 'none' | 'both' | 'fifo';

// The sound server's script lines that make the microphone; `fifo` is the pipe source's path.
function microphoneLines(microphone: Microphone, fifo: string): string[] {
  const remap = (master: string, name: string, description: string) =>
    `load-module module-remap-source master=${master}.monitor source_name=${name} source_properties=device.description=${description}`;
  switch (microphone) {
    case 'fifo':
      return [
        `load-module module-pipe-source source_name=mic file=${fifo} format=s16le rate=${MIC_RATE} channels=1 source_properties=device.description=FifoMic`,
        'set-default-source mic',
      ];
    case 'none':
      return ['set-default-source speakers.monitor'];
    case 'speakers':
      return [remap('speakers', 'mic', 'SinkMic'), 'set-default-source mic'];
    case 'room':
      return ['load-module module-null-sink sink_name=room rate=48000 channels=2', remap('room', 'mic', 'SinkMic'), 'set-default-source mic'];
    case 'both':
      return [
        'load-module module-null-sink sink_name=room rate=48000 channels=2',
        remap('speakers', 'mic', 'SinkMic'),
        'set-default-source mic',
        remap('room', 'roommic', 'RoomMic'),
      ];
  }
}

const MIC_RATE = 16_000;
const CHUNK_MS = 20;
const CHUNK_BYTES = (MIC_RATE / 1000) * CHUNK_MS * 2;

// The PCM samples of a 16 kHz mono 16-bit WAV (its data chunk).
export function pcmOf(wav: string): Buffer {
  const bytes = readFileSync(wav);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') return bytes.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size % 2);
  }
  throw new Error(`${wav} has no data chunk`);
}

// The microphone FIFO, written at the pace of a real microphone from the first clip on: the clips
// queued, silence between and after them. Nothing is written before, so a capture hears no stale
// silence; the sound server leaves the FIFO unread while nobody records, and a clip waits there.
class FifoMicrophone {
  private queue: { pcm: Buffer; done: () => void }[] = [];
  private timer: ReturnType<typeof setInterval> | null = null;
  private began = 0;
  private sent = 0;

  private constructor(private readonly fd: number) {}

  static open(path: string): FifoMicrophone {
    return new FifoMicrophone(openSync(path, constants.O_WRONLY | constants.O_NONBLOCK));
  }

  // Resolves once the clip went into the FIFO.
  speak(pcm: Buffer): Promise<void> {
    if (!this.timer) {
      this.began = Date.now();
      this.timer = setInterval(() => this.pump(), CHUNK_MS);
    }
    return new Promise((done) => this.queue.push({ pcm, done }));
  }

  // As many 20 ms chunks as the clock says are due, so that a late timer catches up. A full
  // FIFO holds a clip back and drops silence.
  private pump(): void {
    while (this.sent < Math.floor((Date.now() - this.began) / CHUNK_MS)) {
      const clip = this.queue[0];
      const chunk = Buffer.alloc(CHUNK_BYTES);
      if (clip) clip.pcm.copy(chunk, 0, 0, Math.min(CHUNK_BYTES, clip.pcm.length));
      try {
        writeSync(this.fd, chunk);
      } catch (error) {
        if ((error as NodeJS.ErrnoException).code !== 'EAGAIN') throw error;
        if (clip) return;
      }
      this.sent++;
      if (!clip) continue;
      clip.pcm = clip.pcm.subarray(CHUNK_BYTES);
      if (clip.pcm.length > 0) continue;
      this.queue.shift();
      clip.done();
    }
  }

  close(): void {
    if (this.timer) clearInterval(this.timer);
    closeSync(this.fd);
  }
}

// A private PulseAudio server: a null sink "speakers", the default output, and a microphone as
// `microphone` says. Only the process started here is ended.
export class PulseServer {
  private mic: FifoMicrophone | null = null;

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
        ...microphoneLines(microphone, join(dir, 'mic.fifo')),
        'set-default-sink speakers',
        '',
      ].join('\n'),
    );
    const env = { PULSE_SERVER: `unix:${join(runtime, 'pulse', 'native')}` };
    const childEnv = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: join(dir, 'home'), ...env };
    // setpriv ends the server with this process, should a test never get to stop it.
    const pulse = ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', `--log-target=file:${join(dir, 'pulse.log')}`, '-F', script];
    const child = spawn('setpriv', ['--pdeathsig', 'TERM', ...pulse], {
      env: childEnv,
      stdio: 'ignore',
    });
    const server = new PulseServer(dir, child, env);
    for (let i = 0; i < 100; i++) {
      try {
        execFileSync('pactl', ['info'], { env: { ...process.env, ...env }, stdio: 'ignore' });
        if (microphone === 'fifo') server.mic = FifoMicrophone.open(join(dir, 'mic.fifo'));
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

  // Says a WAV clip (16 kHz mono) into the FIFO microphone; resolves once it is said.
  speak(file: string): Promise<void> {
    if (!this.mic) throw new Error('this server has no FIFO microphone');
    return this.mic.speak(pcmOf(file));
  }

  async stop(): Promise<void> {
    this.mic?.close();
    this.mic = null;
    if (this.child.exitCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await ended;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
