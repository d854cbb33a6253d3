import { daemonErrorDetail, describeDaemonError, errorText, invoke, isDaemonClientError, isTextKey, readVoiceIdPerson, VOICE_ID_NOTICE_VERSION, type TextKey, type Translate, type VoiceIdColor, type VoiceIdPerson } from '../../shared';
import { isObject } from '../../shared/isObject';
import { tooShortText } from '../voiceId/voiceIdErrors';

// What a speaker chip's actions do: match the speaker to a person, clear the match, or enrol
// the speaker's stretches of the source as a new person or a further sample, then match it.
// An enrolment the kernel kept but whose match failed is remembered, so a retry only matches.

export type SpeakerActionKind = 'add' | 'new' | 'change' | 'cancel';

export interface SpeakerForm {
  kind: SpeakerActionKind;
  speakerLabel: string;
  personId: string;
  name: string;
  color: VoiceIdColor;
  sampleLabel: string;
  consent: boolean;
}

export interface SpeakerSource {
  sourceGrantId: string | null;
  intervals: { start: number; end: number }[];
}

export interface SpeakerPageDeps {
  storeAssignment: (speakerLabel: string, personId: string | null) => Promise<void>;
  resolveSource: (speakerLabel: string) => Promise<SpeakerSource>;
  refreshPersons: () => Promise<VoiceIdPerson[]>;
  scope: () => string;
}

export interface SpeakerActionError {
  title: string;
  detail: string | null;
  diagnostic: string | null;
}

class EnrolmentError extends Error {
  constructor(
    readonly status: number,
    readonly kernelMessage: string | null,
    readonly body: string,
  ) {
    super(`HTTP ${status}`);
  }
}

class SavedButUnresolved extends Error {}

const remembered = new Map<string, string>();
const memoryKey = (scope: string, label: string) => `${scope}:${label}`;
export const rememberedPerson = (scope: string, label: string) => remembered.get(memoryKey(scope, label));

const merged = (list: VoiceIdPerson[], person: VoiceIdPerson | null) =>
  person === null ? list : list.some((p) => p.personId === person.personId) ? list.map((p) => (p.personId === person.personId ? person : p)) : [...list, person];

async function enrol(form: SpeakerForm, source: SpeakerSource, persons: readonly VoiceIdPerson[]): Promise<VoiceIdPerson> {
  if (!source.sourceGrantId) throw new Error('speakerId.error.sourceRequired');
  if (!form.consent) throw new Error('speakerId.error.consentRequired');
  if (source.intervals.length === 0) throw new Error('speakerId.error.noTimedAudio');
  const person = persons.find((p) => p.personId === form.personId);
  if (form.kind === 'add' && !person) throw new Error('speakerId.error.choosePerson');
  const request = {
    grantId: source.sourceGrantId,
    intervals: source.intervals,
    sampleLabel: form.sampleLabel.trim() || form.speakerLabel,
    consentNoticeVersion: VOICE_ID_NOTICE_VERSION,
    idempotencyKey: crypto.randomUUID(),
    route: form.kind === 'add' ? 'add' : 'new',
    ...(form.kind === 'add' ? { personId: person!.personId, revision: String(person!.revision) } : { displayName: form.name.trim(), colorPreference: form.color }),
  };
  const reply = await invoke('voice_id_from_source_audio', { request });
  if (!isObject(reply) || typeof reply.status !== 'number' || typeof reply.body !== 'string') throw new EnrolmentError(0, null, JSON.stringify(reply));
  if (reply.status < 200 || reply.status >= 300) {
    let message: string | null = null;
    try {
      const parsed = JSON.parse(reply.body) as { error?: { message?: unknown } };
      if (typeof parsed?.error?.message === 'string') message = parsed.error.message;
    } catch {
      // not JSON: only the raw body is known
    }
    throw new EnrolmentError(reply.status, message, reply.body);
  }
  return readVoiceIdPerson(JSON.parse(reply.body));
}

// Runs one submission; the person list to show afterwards comes back with the outcome.
export async function submitSpeakerAction(
  form: SpeakerForm,
  deps: SpeakerPageDeps,
  persons: VoiceIdPerson[],
): Promise<{ ok: true; persons: VoiceIdPerson[] } | { ok: false; error: unknown; persons: VoiceIdPerson[] }> {
  const { kind, speakerLabel } = form;
  const key = memoryKey(deps.scope(), speakerLabel);
  try {
    // A match stored by hand supersedes an enrolment still waiting for its match.
    if (kind === 'cancel' || kind === 'change') {
      // Only a listed person can be chosen: a match to one deleted since must not be written back.
      if (kind === 'change' && !persons.some((p) => p.personId === form.personId)) throw new Error('speakerId.error.choosePerson');
      await deps.storeAssignment(speakerLabel, kind === 'change' ? form.personId : null);
      remembered.delete(key);
      return { ok: true, persons };
    }
    const known = remembered.get(key);
    let saved: VoiceIdPerson | null = null;
    if (!known) saved = await enrol(form, await deps.resolveSource(speakerLabel), persons);
    const list = merged(await deps.refreshPersons().catch(() => persons), saved);
    // By id first: the person just enrolled may share its name with another, who must not be matched.
    const wanted = known ?? (kind === 'add' ? form.personId : saved?.personId);
    const person =
      (wanted ? list.find((p) => p.personId === wanted) : undefined) ??
      (kind === 'new' && !saved ? list.find((p) => p.displayName === form.name.trim()) : undefined) ??
      saved;
    if (!person) return { ok: false, error: new SavedButUnresolved(), persons: list };
    try {
      await deps.storeAssignment(speakerLabel, person.personId);
    } catch {
      remembered.set(key, person.personId);
      return { ok: false, error: new SavedButUnresolved(), persons: list };
    }
    remembered.delete(key);
    return { ok: true, persons: list };
  } catch (error) {
    // A person changed elsewhere is refused at its old revision; a retry needs the current one.
    const stale = error instanceof EnrolmentError && error.status === 409;
    return { ok: false, error, persons: stale ? await deps.refreshPersons().catch(() => persons) : persons };
  }
}

export function speakerErrorText(kind: SpeakerActionKind, error: unknown, t: Translate): SpeakerActionError {
  const title = t(kind === 'add' ? 'speakerId.error.addFailed' : kind === 'new' ? 'speakerId.error.newFailed' : 'speakerId.error.assignFailed');
  if (error instanceof SavedButUnresolved) return { title: t('speakerId.error.savedButUnresolved'), detail: null, diagnostic: null };
  if (error instanceof EnrolmentError) {
    return error.kernelMessage
      ? { title, detail: tooShortText(error.kernelMessage, t) ?? error.kernelMessage, diagnostic: null }
      : { title, detail: null, diagnostic: error.body ? `HTTP ${error.status}: ${daemonErrorDetail(error.status, error.body)}` : `HTTP ${error.status}` };
  }
  if (isDaemonClientError(error)) {
    const { message, diagnostic } = describeDaemonError(error, t, 'voiceId');
    return { title, detail: message, diagnostic: diagnostic && diagnostic !== message ? diagnostic : null };
  }
  const text = errorText(error);
  return { title, detail: isTextKey(text) ? t(text as TextKey) : text, diagnostic: null };
}
