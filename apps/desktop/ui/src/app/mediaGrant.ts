import { invokeReply, isCount, orNull, type InvokeArgs } from '../shared/bridge';
import { isObject } from '../shared/isObject';

// A file the application admitted for this page to read, named by its grant id.
export interface MediaGrant {
  id: string;
  path: string;
  displayName: string;
  sizeBytes: number;
}

export function readMediaGrant(v: unknown): MediaGrant | undefined {
  if (!isObject(v) || typeof v.id !== 'string' || v.id === '' || typeof v.path !== 'string' || typeof v.displayName !== 'string' || !isCount(v.sizeBytes)) {
    return undefined;
  }
  return { id: v.id, path: v.path, displayName: v.displayName, sizeBytes: v.sizeBytes };
}

// A grant the command must give (a dropped file it admitted).
export const claimMediaGrant = (cmd: string, args: InvokeArgs) => invokeReply(cmd, args, readMediaGrant);

// A grant the user may decline to give (a cancelled pick, nothing pasted): null.
export const offeredMediaGrant = (cmd: string, args: InvokeArgs = {}) => invokeReply(cmd, args, orNull(readMediaGrant));
