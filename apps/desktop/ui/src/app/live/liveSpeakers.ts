import { useEffect, useState } from 'react';
import type { TextKey } from '../../shared/i18n';
import type { RealtimeCaptionState } from '../../shared/realtime';
import { preferredVariant, type ModelListEntry } from '../models/modelList';
import { clientJson, diarizationSupport } from '../remote/ServedModelCards';

// Whether live captions ask for speaker labels, and what the page tells about them.

const isSpeakerPack = (m: ModelListEntry) => m.kind === 'capability-pack' && m.capability?.feature === 'speaker-diarization';

// The speaker-separation packs to download again: every listed one with no installed variant.
// The non-commercial segmenter is an opt-in alternative and never counts as missing.
export const missingSpeakerPacks = (models: readonly ModelListEntry[]) => models.filter((m) => isSpeakerPack(m) && m.licenseClass !== 'noncommercial' && !m.variants.some((v) => v.installed));

// The local kernel cannot separate speakers: the list names no such pack, or one is not installed.
export const speakerPacksMissing = (models: readonly ModelListEntry[]) => !models.some(isSpeakerPack) || missingSpeakerPacks(models).length > 0;

// The installs that bring the missing packs back.
export const speakerPackInstalls = (models: readonly ModelListEntry[]) =>
  missingSpeakerPacks(models).flatMap((m) => {
    const variant = preferredVariant(m.variants);
    return variant ? [{ pull: variant.pull, acceptLicense: m.licenseClass === 'gated' }] : [];
  });

// The note beside a running session once the kernel said whether labels are on.
export function speakerNote(captions: RealtimeCaptionState, asked: boolean): TextKey | null {
  if (!captions.diarizeConfigured) return null;
  if (captions.diarizeActive) return 'live.sessionDiarize';
  return asked ? 'live.diarizeUnsupported' : null;
}

// A paired server's speaker separation, asked once per server: null until it answers or when it
// does not say. `off`: the user chose to go without speakers on this page.
export function useServerSpeakers(server: string | null) {
  const [support, setSupport] = useState<boolean | null>(null);
  const [off, setOff] = useState(false);
  useEffect(() => {
    setSupport(null);
    if (!server) return;
    let current = true;
    clientJson('GET', '/v1/capabilities').then(
      (reply) => current && setSupport(diarizationSupport(reply)),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [server]);
  const paired = server !== null;
  return { missing: paired && support === false && !off, wanted: !paired || (support !== false && !off), turnOff: () => setOff(true) };
}
