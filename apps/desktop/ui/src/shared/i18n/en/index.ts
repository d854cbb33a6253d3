import { common } from './common';
import { daemon } from './daemon';
import { settings } from './settings';
import { advanced } from './advanced';
import { models } from './models';
import { voiceId } from './voiceId';
import { transcribe } from './transcribe';
import { dictation } from './dictation';
import { live } from './live';
import { capture } from './capture';
import { history } from './history';
import { onboarding } from './onboarding';
import { textTransform } from './textTransform';
import { hotwords } from './hotwords';
import { errors } from './errors';

// English interface texts by dotted key, one file per feature; zh-CN/ has the same files.
export const en = { ...common, ...daemon, ...settings, ...advanced, ...models, ...voiceId, ...transcribe, ...dictation, ...live, ...capture, ...history, ...onboarding, ...textTransform, ...hotwords, ...errors };
