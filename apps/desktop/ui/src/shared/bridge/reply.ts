import { invoke, type InvokeArgs } from './invoke';

// A command's reply the page relies on, read by `read` (undefined: not the expected shape). A
// reply of another shape is refused whole, as the kernel's replies are.
export function checkReply<T>(cmd: string, value: unknown, read: (value: unknown) => T | undefined): T {
  const checked = read(value);
  if (checked === undefined) throw new Error(`The application answered ${cmd} with an unexpected reply: ${JSON.stringify(value)}`);
  return checked;
}

export const invokeReply = async <T>(cmd: string, args: InvokeArgs, read: (value: unknown) => T | undefined): Promise<T> =>
  checkReply(cmd, await invoke<unknown>(cmd, args), read);

export const isCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

// A reader that also takes null (a cancelled pick, nothing on the clipboard).
export const orNull =
  <T>(read: (value: unknown) => T | undefined) =>
  (value: unknown): T | null | undefined =>
    value === null ? null : read(value);
