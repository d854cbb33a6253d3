import { setWorkflowEnabled, subscribeWorkflow, workflowSelection } from '../textTransform/profiles';
import type { WorkflowResult, WorkflowRun } from '../textTransform/workflowRunner';

// Whether dictated text is translated before it is typed, and the runner's answer the controller acts on.
export type TransformRun = WorkflowRun & { workflow: 'dictation'; signal: AbortSignal };

export interface TransformResult {
  status: WorkflowResult['status'];
  text: string;
  track?: { failure?: { code?: string; sourceCode?: string; message?: string } | null } | null;
}

export type TransformRunner = (run: TransformRun) => Promise<TransformResult>;

export const readDictationProfile = () => workflowSelection('dictation');
// On: the current default translation service; off: no transform.
export const setDictationTransform = (on: boolean) => setWorkflowEnabled('dictation', on);
export const subscribeDictationProfile = (listener: () => void) => subscribeWorkflow('dictation', listener);
