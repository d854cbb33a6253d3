import { invoke } from './invoke';
import { onShellEvent } from './transport';

export interface ShellEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: ShellEvent<T>) => void;
export type Unlisten = () => void;

const handlers = new Map<number, { event: string; handler: EventHandler<unknown> }>();
let nextHandler = 1;

onShellEvent((event, payload) => {
  for (const entry of [...handlers.values()]) {
    if (entry.event === event) entry.handler({ event, payload });
  }
});

// Subscribes to a shell event; resolves, once the shell has confirmed, with the function that
// ends the subscription.
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const id = nextHandler++;
  handlers.set(id, { event, handler: handler as EventHandler<unknown> });
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler: id });
  } catch (error) {
    handlers.delete(id);
    throw error;
  }
  return () => {
    if (!handlers.delete(id)) return;
    void invoke('plugin:event|unlisten', { event, eventId }).catch(() => undefined);
  };
}

// For views: subscribes at once and returns the disposer synchronously. A view that goes away
// before the shell confirmed the subscription unsubscribes the moment it is confirmed.
export function subscribe<T>(event: string, handler: EventHandler<T>, onFailure?: (error: unknown) => void): Unlisten {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  listen(event, (e: ShellEvent<T>) => {
    if (!disposed) handler(e);
  }).then(
    (u) => {
      if (disposed) u();
      else unlisten = u;
    },
    (error: unknown) => onFailure?.(error),
  );
  return () => {
    disposed = true;
    unlisten?.();
  };
}

// Emits an event to the one window with that label.
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}
