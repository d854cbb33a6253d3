import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, sampleLabelFrom, useI18n, VOICE_ID_NOTICE_VERSION, type VoiceIdColor, type VoiceIdPerson, type VoiceIdSample } from '../../shared';
import { MicrophoneCapture, readMicrophoneDeviceId } from '../../shared/capture';
import { replyOrder } from '../../shared/replyOrder';
import {
  addVoiceIdSample,
  createVoiceIdPerson,
  deleteVoiceIdPerson,
  deleteVoiceIdSample,
  listVoiceIdPersons,
  renameVoiceIdPerson,
  renameVoiceIdSample,
  updateVoiceIdPerson,
  type FetchLike,
} from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { withDaemonRetry, type RetryPolicy } from '../daemon/retryOnce';
import { offeredMediaGrant, type MediaGrant } from '../mediaGrant';
import { DEFAULT_AUDIO_EXTENSIONS } from '../../shared/kernel/health';
import { EnrollmentRecorder, type RecorderCapture, type RecorderDisplay, type RecorderEnd } from './enrollmentRecorder';
import { voiceIdFromSourceAudio } from './sourceAudio';
import { isRevisionConflict, voiceIdErrorText } from './voiceIdErrors';

// The Voice ID page's state: the library as last listed, one enrolment sheet, the person and
// sample sheets, and one change per person at a time.

export type EnrollmentPhase = 'idle' | 'ensuring-packs' | 'recording' | 'review-ready' | 'validating-local-file' | 'saving' | 'conflict' | 'error';
export type SheetStep = 'details' | 'source' | 'ready' | 'recording' | 'review';
export type Intent = { kind: 'enroll' } | { kind: 'add-sample'; person: VoiceIdPerson } | { kind: 'replace-sample'; person: VoiceIdPerson; sample: VoiceIdSample };
type Take = { wav: Uint8Array } | { grant: MediaGrant };
// How a change ended: saved; refused on a conflict, the library reloaded; or refused.
type ChangeOutcome = 'saved' | 'refreshed' | 'refused';

export interface EnrollmentSheet {
  open: boolean;
  step: SheetStep;
  intent: Intent;
  name: string;
  color: VoiceIdColor;
  consent: boolean;
  sampleName: string;
  method: 'microphone' | 'import';
}

export interface VoiceIdDeps {
  requireDaemon: () => Promise<DaemonEndpoint>;
  reviveDaemon: () => Promise<DaemonEndpoint>;
  micBusy: boolean;
  // Installs the packs enrolment needs; absent, the kernel is trusted to have them.
  ensurePacks?: () => Promise<{ status: 'ready' | 'failed' | 'canceled'; message: string }>;
  // The catalog lists enrolment packs the kernel does not have yet.
  packsMissing?: boolean;
  // The kernel's HTTP; the shell's facility unless a test gives its own.
  fetch?: FetchLike;
  // The microphone capture of a take; the shell's microphone unless a test gives its own.
  openCapture?: (onFrame: (frame: Int16Array) => void, onError: (error: unknown) => void) => RecorderCapture;
}

const TOAST_MS = 2_400;
const CLOSED: EnrollmentSheet = { open: false, step: 'details', intent: { kind: 'enroll' }, name: '', color: 'blue', consent: false, sampleName: '', method: 'microphone' };
const personKey = (person: VoiceIdPerson) => `person:${person.personId}:revision`;

// The sheet's person as last listed, so the retry a conflict asks for sends the current revision.
function relisted(intent: Intent, listed: VoiceIdPerson[] | null): Intent {
  if (intent.kind === 'enroll') return intent;
  const person = listed?.find((p) => p.personId === intent.person.personId);
  return person ? { ...intent, person } : intent;
}

const shellCapture = (onFrame: (frame: Int16Array) => void, onError: (error: unknown) => void): RecorderCapture =>
  new MicrophoneCapture({ onFrame, onError, deviceId: readMicrophoneDeviceId() });

function freshKey(): string | null {
  try {
    return crypto.randomUUID();
  } catch {
    return null;
  }
}

export function useVoiceIdLibrary(deps: VoiceIdDeps) {
  const { t } = useI18n();
  const [persons, setPersons] = useState<VoiceIdPerson[]>([]);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState<'none' | 'saving' | 'mutating'>('none');
  const ensuring = useRef(false);
  const [phase, setPhase] = useState<EnrollmentPhase>('idle');
  const [note, setNote] = useState<string | null>(null);
  const [toast, setToastText] = useState<string | null>(null);
  const [sheet, setSheet] = useState<EnrollmentSheet>(CLOSED);
  const [display, setDisplay] = useState<RecorderDisplay>({ voiceDetected: false, effectiveSeconds: 0, progress: 0 });
  const [recorderState, setRecorderState] = useState<'idle' | 'recording' | 'uploading'>('idle');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [selectedSample, setSelectedSample] = useState<{ personId: string; sampleId: string } | null>(null);
  const [hasTake, setHasTake] = useState(false);
  const take = useRef<Take | null>(null);
  const recorder = useRef<EnrollmentRecorder | null>(null);
  const keys = useRef(new Set<string>());
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const depsRef = useRef(deps);
  depsRef.current = deps;

  const showToast = useCallback((text: string) => {
    clearTimeout(toastTimer.current);
    setToastText(text);
    toastTimer.current = setTimeout(() => setToastText(null), TOAST_MS);
  }, []);

  const call = useCallback(
    <T,>(policy: RetryPolicy, run: (endpoint: DaemonEndpoint) => Promise<T>, on?: DaemonEndpoint) =>
      withDaemonRetry(on ? async () => on : depsRef.current.requireDaemon, run, { reviveEndpoint: depsRef.current.reviveDaemon, policy }),
    [],
  );

  // Changes of two people may each reload the list: one listed before the other's change must not
  // put back its old name and revision once a newer list is shown.
  const loads = useRef(replyOrder());
  const load = useCallback(
    async (on?: DaemonEndpoint): Promise<VoiceIdPerson[] | null> => {
      const fresh = loads.current();
      setLoading(true);
      try {
        const { result } = await call('read-only', (e) => listVoiceIdPersons(e.url, { token: e.token, fetch: depsRef.current.fetch }), on);
        const active = result.data.filter((p) => p.status === 'active');
        if (!fresh()) return active;
        setPersons(active);
        setSelectedId((id) => (id && active.some((p) => p.personId === id) ? id : null));
        return active;
      } catch (error) {
        setNote(voiceIdErrorText(error, t));
        return null;
      } finally {
        setLoading(false);
      }
    },
    [call, t],
  );

  useEffect(() => {
    void load();
  }, [load]);

  const dropTake = useCallback(() => {
    const held = take.current;
    take.current = null;
    setHasTake(false);
    if (!held) return;
    if ('wav' in held) held.wav.fill(0);
    else void invoke('revoke_media_grant', { grantId: held.grant.id }).catch(() => undefined);
  }, []);

  // On leaving the page a running recording is dropped, its frames zeroed, the take released.
  useEffect(
    () => () => {
      void recorder.current?.stop(false);
      dropTake();
      clearTimeout(toastTimer.current);
    },
    [dropTake],
  );

  const resetRecorder = () => {
    setDisplay({ voiceDetected: false, effectiveSeconds: 0, progress: 0 });
    setRecorderState('idle');
  };

  const openSheet = (intent: Intent) => {
    dropTake();
    resetRecorder();
    setSelectedId(null);
    setSelectedSample(null);
    setPhase('idle');
    const person = intent.kind === 'enroll' ? null : intent.person;
    setSheet({
      open: true,
      step: intent.kind === 'enroll' ? 'details' : 'source',
      intent,
      name: person?.displayName ?? '',
      color: (person?.colorPreference as VoiceIdColor | undefined) ?? 'blue',
      consent: false,
      // A label stored by an older build may hold a line break the field would hide yet send.
      sampleName: intent.kind === 'replace-sample' ? sampleLabelFrom(intent.sample.sampleLabel ?? '') : '',
      method: 'microphone',
    });
  };

  const closeSheet = () => {
    if (busy === 'saving') return;
    void recorder.current?.stop(false);
    dropTake();
    resetRecorder();
    setPhase('idle');
    setSheet(CLOSED);
  };

  // The first reason a recording or import may not start now, as its note.
  const blocked = (): boolean => {
    const reason = depsRef.current.micBusy
      ? 'mic-busy'
      : recorder.current?.running
        ? 'recording'
        : ensuring.current
          ? 'installing-packs'
          : busy === 'saving'
          ? 'uploading'
          : sheet.intent.kind === 'enroll' && !sheet.name.trim()
            ? 'name-required'
            : null;
    if (reason) setNote(t(`voiceId.record.blocked.${reason}`));
    return reason !== null;
  };

  // The packs in place before a take is recorded or imported; a refusal shows its words.
  const packsReady = async (): Promise<boolean> => {
    const ensure = depsRef.current.ensurePacks;
    if (!ensure) return true;
    ensuring.current = true;
    setPhase('ensuring-packs');
    try {
      const result = await ensure();
      if (result.status === 'ready') return true;
      setNote(result.message);
    } catch (error) {
      setNote(voiceIdErrorText(error, t));
    } finally {
      ensuring.current = false;
    }
    setPhase('idle');
    return false;
  };

  const onRecorderEnd = (end: RecorderEnd) => {
    recorder.current = null;
    setRecorderState('idle');
    if (end.kept) {
      dropTake();
      take.current = { wav: end.wav };
      setHasTake(true);
      setSheet((s) => ({ ...s, step: 'review', method: 'microphone' }));
      setPhase('review-ready');
      return;
    }
    setSheet((s) => (s.step === 'recording' ? { ...s, step: 'ready' } : s));
    setPhase('idle');
    if (end.reason === 'no-frames') setNote(t('mic.error.noFrames'));
    else if (end.reason === 'wall-clock') setNote(t('voiceId.record.wallClockExpired', { seconds: 90 }));
    else if (end.reason === 'error') {
      setPhase('error');
      setNote(voiceIdErrorText(end.error, t));
    }
  };

  const startRecording = async () => {
    if (blocked()) return;
    setNote(null);
    if (!(await packsReady())) return;
    const next = new EnrollmentRecorder({
      openCapture: depsRef.current.openCapture ?? shellCapture,
      onDisplay: setDisplay,
      onEnd: onRecorderEnd,
    });
    recorder.current = next;
    setPhase('recording');
    setRecorderState('recording');
    setSheet((s) => ({ ...s, step: 'recording' }));
    try {
      await next.start();
    } catch (error) {
      recorder.current = null;
      setRecorderState('idle');
      setPhase('error');
      setSheet((s) => ({ ...s, step: 'ready' }));
      setNote(voiceIdErrorText(error, t));
    }
  };

  const stopRecording = (keep: boolean) => void recorder.current?.stop(keep);

  const importSample = async () => {
    setPhase('validating-local-file');
    try {
      const grant = await offeredMediaGrant('pick_media_grant', { extensions: [...DEFAULT_AUDIO_EXTENSIONS], title: t('voiceId.importSample'), filterName: t('voiceId.importSample') });
      if (!grant) {
        setPhase('idle');
        return;
      }
      if (blocked() || !(await packsReady())) {
        void invoke('revoke_media_grant', { grantId: grant.id }).catch(() => undefined);
        setPhase('idle');
        return;
      }
      dropTake();
      take.current = { grant };
      setHasTake(true);
      setSheet((s) => ({ ...s, method: 'import', step: 'review' }));
      setPhase('review-ready');
    } catch (error) {
      setPhase('error');
      setNote(voiceIdErrorText(error, t));
    }
  };

  const retryTake = () => {
    dropTake();
    setSheet((s) => ({ ...s, step: s.method === 'import' ? 'source' : 'ready' }));
    setPhase('idle');
  };

  // One change of a person at a time; a conflict reloads the library before its text shows.
  const mutate = async <T,>(key: string, policy: RetryPolicy, run: (e: DaemonEndpoint) => Promise<T>, onDone: (result: T, e: DaemonEndpoint) => Promise<void> | void): Promise<ChangeOutcome> => {
    if (keys.current.has(key)) {
      setNote(t('voiceId.mutationInProgress'));
      return 'refused';
    }
    keys.current.add(key);
    setBusy('mutating');
    setNote(null);
    try {
      const { result, endpoint } = await call(policy, run);
      await onDone(result, endpoint);
      return 'saved';
    } catch (error) {
      const conflict = isRevisionConflict(error);
      if (conflict) await load();
      setNote(voiceIdErrorText(error, t, { mutation: true }));
      return conflict ? 'refreshed' : 'refused';
    } finally {
      keys.current.delete(key);
      setBusy('none');
    }
  };

  const save = async () => {
    const held = take.current;
    if (!held) {
      setNote(t('voiceId.record.missingTake'));
      return;
    }
    const intent = sheet.intent;
    const key = intent.kind === 'enroll' ? 'enroll' : personKey(intent.person);
    if (keys.current.has(key)) {
      setNote(t('voiceId.mutationInProgress'));
      return;
    }
    const idempotencyKey = freshKey();
    if (!idempotencyKey) {
      setNote(t('voiceId.mutationStartFailed'));
      return;
    }
    keys.current.add(key);
    setPhase('saving');
    setBusy('saving');
    setRecorderState('uploading');
    setNote(null);
    const sampleLabel = sheet.sampleName.trim();
    const imported = 'grant' in held;
    const inputRoute = imported ? 'file' : 'microphone';
    const fields = { sampleLabel, consentNoticeVersion: VOICE_ID_NOTICE_VERSION, captureMethod: imported ? 'import' : 'microphone', inputRoute, idempotencyKey };
    try {
      const { result: saved, endpoint } = await call('idempotent-write', (e) => {
        if (intent.kind === 'enroll') {
          return 'grant' in held
            ? voiceIdFromSourceAudio({ route: 'new', grantId: held.grant.id, displayName: sheet.name.trim(), colorPreference: sheet.color, sampleLabel, consentNoticeVersion: VOICE_ID_NOTICE_VERSION, idempotencyKey })
            : createVoiceIdPerson(e.url, { displayName: sheet.name, colorPreference: sheet.color, wav: held.wav, ...fields }, { token: e.token, fetch: depsRef.current.fetch });
        }
        return 'grant' in held
          ? voiceIdFromSourceAudio({ route: 'add', grantId: held.grant.id, personId: intent.person.personId, revision: String(intent.person.revision), sampleLabel, consentNoticeVersion: VOICE_ID_NOTICE_VERSION, idempotencyKey })
          : addVoiceIdSample(e.url, intent.person.personId, { wav: held.wav, revision: intent.person.revision, ...fields }, { token: e.token, fetch: depsRef.current.fetch });
      });
      // The grant was used up by the save; only a recorded take has bytes left to zero.
      if ('wav' in held) held.wav.fill(0);
      take.current = null;
      setHasTake(false);
      if (intent.kind === 'replace-sample') {
        try {
          await call('never', (e) => deleteVoiceIdSample(e.url, intent.sample.sampleId, { token: e.token, fetch: depsRef.current.fetch, revision: saved.revision }), endpoint);
        } catch (error) {
          await load(endpoint);
          setSheet(CLOSED);
          setPhase('idle');
          setNote(`${t('voiceId.replaceCleanupFailed')} ${voiceIdErrorText(error, t, { mutation: true })}`);
          return;
        }
      }
      await load(endpoint);
      setSheet(CLOSED);
      setPhase('idle');
      showToast(intent.kind === 'enroll' ? t('voiceId.toast.added', { name: saved.displayName }) : t(intent.kind === 'replace-sample' ? 'voiceId.toast.rerecorded' : 'voiceId.toast.sampleAdded'));
    } catch (error) {
      dropTake();
      const conflict = isRevisionConflict(error);
      const listed = conflict ? await load() : null;
      setPhase(conflict ? 'conflict' : 'error');
      setSheet((s) => ({ ...s, step: held && 'grant' in held ? 'source' : 'ready', intent: relisted(s.intent, listed) }));
      setNote(voiceIdErrorText(error, t, { mutation: true }));
    } finally {
      keys.current.delete(key);
      setBusy('none');
      setRecorderState('idle');
    }
  };

  // Whether the typed text may leave its field: only a refusal without a refreshed library keeps it.
  const renamePerson = async (person: VoiceIdPerson, name: string): Promise<boolean> => {
    if (!name.trim() || name.trim() === person.displayName) return true;
    const outcome = await mutate(personKey(person), 'never', (e) => renameVoiceIdPerson(e.url, person.personId, name, { token: e.token, fetch: depsRef.current.fetch, revision: person.revision }), async (p, e) => {
      await load(e);
      showToast(t('voiceId.toast.renamed', { name: p.displayName }));
    });
    return outcome !== 'refused';
  };

  const recolorPerson = (person: VoiceIdPerson, color: VoiceIdColor) => {
    if (color === (person.colorPreference ?? 'blue')) return;
    void mutate(personKey(person), 'never', (e) => updateVoiceIdPerson(e.url, person.personId, { colorPreference: color }, { token: e.token, fetch: depsRef.current.fetch, revision: person.revision }), async (p, e) => {
      setPersons((list) => list.map((x) => (x.personId === p.personId ? p : x)));
      setSelectedId(p.personId);
      showToast(t('voiceId.toast.colorUpdated'));
      await load(e);
    });
  };

  const deletePerson = (person: VoiceIdPerson) =>
    mutate(personKey(person), 'never', (e) => deleteVoiceIdPerson(e.url, person.personId, { token: e.token, fetch: depsRef.current.fetch, revision: person.revision }), () => {
      setPersons((list) => list.filter((x) => x.personId !== person.personId));
      setSelectedId(null);
      showToast(t('voiceId.toast.deleted', { name: person.displayName }));
    });

  const renameSample = async (person: VoiceIdPerson, sample: VoiceIdSample, label: string): Promise<boolean> => {
    const shown = sample.sampleLabel ?? '';
    if (!label.trim() || label.trim() === shown) return true;
    const outcome = await mutate(personKey(person), 'never', (e) => renameVoiceIdSample(e.url, sample.sampleId, label, { token: e.token, fetch: depsRef.current.fetch, revision: person.revision }), async (p, e) => {
      setPersons((list) => list.map((x) => (x.personId === p.personId ? p : x)));
      showToast(t('voiceId.toast.sampleRenamed'));
      await load(e);
    });
    return outcome !== 'refused';
  };

  const deleteSample = (person: VoiceIdPerson, sample: VoiceIdSample) =>
    mutate(personKey(person), 'never', (e) => deleteVoiceIdSample(e.url, sample.sampleId, { token: e.token, fetch: depsRef.current.fetch, revision: person.revision }), async (_, e) => {
      setSelectedSample(null);
      showToast(t('voiceId.toast.sampleDeleted'));
      const listed = await load(e);
      if (listed === null) setNote(t('voiceId.refreshFailed'));
      else setSelectedId(listed.some((p) => p.personId === person.personId) ? person.personId : null);
    });

  const personKeyTaken = (person: VoiceIdPerson) => keys.current.has(personKey(person));
  const selected = persons.find((p) => p.personId === selectedId) ?? null;
  const selectedSamplePair = selectedSample ? persons.find((p) => p.personId === selectedSample.personId) : undefined;
  const sample = selectedSamplePair?.samples.find((s) => s.sampleId === selectedSample?.sampleId);

  return {
    // The pack banner's action: the packs installed without starting a take.
    installPacks: async () => {
      if (!ensuring.current && (await packsReady())) setPhase('idle');
    },
    persons,
    loading,
    busy,
    phase,
    note,
    toast,
    sheet,
    setSheet,
    display,
    recorderState,
    hasTake,
    selected,
    selectPerson: (person: VoiceIdPerson | null) => {
      setSelectedSample(null);
      setSelectedId(person?.personId ?? null);
    },
    selectedSample: selectedSamplePair && sample ? { person: selectedSamplePair, sample } : null,
    selectSample: (person: VoiceIdPerson, s: VoiceIdSample | null) => {
      setSelectedId(s ? null : person.personId);
      setSelectedSample(s ? { personId: person.personId, sampleId: s.sampleId } : null);
    },
    openSheet,
    closeSheet,
    startRecording,
    stopRecording,
    importSample,
    retryTake,
    save,
    renamePerson,
    recolorPerson,
    deletePerson,
    renameSample,
    deleteSample,
    personKeyTaken,
  };
}
