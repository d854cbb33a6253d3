import { appleBridge } from '../apple/appleBridge';
import { brokerClient } from './brokerClient';
import { loadProfiles, workflowSelection, type TextProfile, type Workflow } from './profiles';
import { chunkLimit } from './textPieces';
import { TransformEngine, type Executor, type TransformTrack } from './transformEngine';

// Apple's provider goes to the system bridge, every other one to the broker; a cancel reaches both.
export const routerExecutor: Executor = {
  execute: (request) => (request.provider === 'apple_translation' ? appleBridge.execute(request) : brokerClient.execute(request)),
  cancel: async (requestId) => {
    await Promise.allSettled([appleBridge.cancel(requestId), brokerClient.cancel(requestId)]);
  },
};

export interface WorkflowRun {
  workflow: Workflow;
  profileId?: string;
  sourceId: string;
  revision: number;
  text: string;
  signal?: AbortSignal;
}

export interface WorkflowResult {
  status: 'disabled' | 'ready' | 'source_fallback';
  text: string;
  profile: TextProfile | null;
  track: TransformTrack | null;
}

// Runs one text through the workflow's profile; a failure keeps the original, a cancel is thrown.
export async function runWorkflow(run: WorkflowRun, executor: Executor = routerExecutor): Promise<WorkflowResult> {
  const id = run.profileId ?? workflowSelection(run.workflow);
  const profile = id ? (loadProfiles().find((p) => p.id === id) ?? null) : null;
  if (!profile) return { status: 'disabled', text: run.text, profile: null, track: null };
  const engine = new TransformEngine(executor);
  const source = { sourceId: run.sourceId, revision: run.revision, text: run.text };
  const outcome =
    run.workflow === 'file'
      ? await engine.runFinalBatched(source, profile, { maxChars: chunkLimit(profile.provider), signal: run.signal })
      : await engine.runFinal(source, profile, { signal: run.signal });
  if (outcome.status === 'ready') return { status: 'ready', text: outcome.track.text ?? run.text, profile, track: outcome.track };
  return { status: 'source_fallback', text: run.text, profile, track: outcome.track };
}
