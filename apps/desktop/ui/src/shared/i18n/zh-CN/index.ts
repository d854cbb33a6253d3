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

// Simplified Chinese interface texts; each file's type keeps its keys equal to the English file's.
export const zhCN = { ...common, ...daemon, ...settings, ...advanced, ...models, ...voiceId, ...transcribe, ...dictation, ...live, ...capture, ...history, ...onboarding, ...textTransform, ...hotwords, ...errors };
