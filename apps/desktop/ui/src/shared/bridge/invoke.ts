import { isNotInBuild } from '../errors';
import { onChannelMessage, send, type ChannelMessage } from './transport';

// Named arguments of a command, spelled as the command expects them.
export type InvokeArgs = Record<string, unknown>;

// Calls an application command or a shell facility ("plugin:<facility>|<command>").
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return send(cmd, args) as Promise<T>;
}

// A source this build does not have yet reads as empty; any other failure is passed on.
export async function invokeOrEmpty<T>(cmd: string, args: InvokeArgs, empty: T): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (error) {
    if (isNotInBuild(error)) return empty;
    throw error;
  }
}

const channels = new Map<number, Channel>();
let nextChannel = 1;

onChannelMessage((id, message) => channels.get(id)?.deliver(message));

// A channel a command sends messages through (bytes or JSON); named in the command's arguments.
export class Channel {
  readonly id = nextChannel++;

  constructor(private readonly onMessage: (message: ChannelMessage) => void) {
    channels.set(this.id, this);
  }

  deliver(message: ChannelMessage): void {
    this.onMessage(message);
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export type { ChannelMessage };
