import { invoke } from '../../shared';
import { cleanForTyping, liveInsertDifference } from './textAssembly';
import { isTornDown } from './teardown';

type Send = (edit: { deleteGraphemes: number; text: string }) => Promise<{ applied?: unknown } | null>;

const sendLiveInsert: Send = (edit) => invoke('dictation_live_insert', { ...edit });

// Types the session's text into the focused app while the user speaks. One step is in flight at
// a time; requests made meanwhile collapse into one more step with the newest text.
export class LiveInserter {
  active = false;
  typed = '';
  private running = false;
  private pending = false;
  private loop: Promise<void> | null = null;
  // Counts activations: a step of an earlier session that answers late types for nobody now.
  private session = 0;

  constructor(
    private readonly currentText: () => string,
    private readonly send: Send = sendLiveInsert,
  ) {}

  activate(on: boolean): void {
    this.session++;
    this.active = on;
    this.typed = '';
    this.running = false;
    this.pending = false;
  }

  deactivate(): void {
    this.active = false;
  }

  teardown(): void {
    this.active = false;
    this.pending = false;
  }

  get isRunning(): boolean {
    return this.running;
  }

  schedule(): void {
    if (isTornDown()) return;
    this.pending = true;
    if (this.running) return;
    this.running = true;
    const session = this.session;
    // A take that ended (reconciled, aborted, dismissed) types no more: its bubble text may be
    // cleared already, and a step towards it would erase what the take typed.
    this.loop = (async () => {
      try {
        while (this.pending && this.active && !isTornDown() && this.session === session) {
          this.pending = false;
          await this.step(this.currentText());
        }
      } catch (error) {
        console.warn('dictation live insert failed', error);
      } finally {
        if (this.session === session) this.running = false;
      }
    })();
  }

  async settle(): Promise<void> {
    await this.loop?.catch(() => undefined);
  }

  // Replaces whatever the session typed with the final text; false when the final text is not
  // what stands typed (the desktop side refused or failed the correction).
  async reconcile(finalText: string): Promise<boolean> {
    this.active = false;
    await this.settle();
    try {
      await this.step(finalText);
    } catch (error) {
      console.warn('dictation final live insert failed', error);
    }
    return this.typed === cleanForTyping(finalText);
  }

  private async step(target: string): Promise<void> {
    if (isTornDown()) return;
    const clean = cleanForTyping(target);
    const edit = liveInsertDifference(this.typed, clean);
    if (edit.deleteGraphemes === 0 && edit.text === '') return;
    const session = this.session;
    const reply = await this.send(edit);
    if (reply?.applied === true && this.session === session) this.typed = clean;
  }
}
