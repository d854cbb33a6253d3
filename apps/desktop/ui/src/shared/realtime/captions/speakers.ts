// Who spoke a caption line, from the four speaker members of a transcript event.

export type CaptionSpeaker =
  | { kind: 'person'; key: string; personId: string; label?: string; name?: string }
  | { kind: 'anonymous'; key: string; label: string }
  | { kind: 'named'; key: string; name: string };

export type SpeakerLabel = { kind: 'me' } | { kind: 'indexed'; index: number } | { kind: 'named'; text: string };

const ANONYMOUS = /^SPEAKER_(\d+|ME)$/;

const clean = (v: string | null | undefined) => {
  const t = v?.trim();
  return t ? t : undefined;
};

export interface SpeakerFields {
  speaker?: string | null;
  speaker_label?: string | null;
  speaker_person_id?: string | null;
  speaker_snapshot_label?: string | null;
}

export function speakerFromFields(fields: SpeakerFields): CaptionSpeaker | null {
  const speaker = clean(fields.speaker);
  const label = clean(fields.speaker_label);
  const personId = clean(fields.speaker_person_id);
  const snapshot = clean(fields.speaker_snapshot_label);
  const anonymousSpeaker = speaker !== undefined && ANONYMOUS.test(speaker);
  const anonymousLabel = speaker === undefined && label !== undefined && ANONYMOUS.test(label);
  if (personId && !anonymousSpeaker && !anonymousLabel) {
    const person: CaptionSpeaker = { kind: 'person', key: personId, personId };
    if (label) person.label = label;
    const name = snapshot ?? speaker;
    if (name) person.name = name;
    return person;
  }
  if (label) return { kind: 'anonymous', key: label, label };
  if (speaker) return anonymousSpeaker ? { kind: 'anonymous', key: speaker, label: speaker } : { kind: 'named', key: speaker, name: speaker };
  return null;
}

export const sameSpeaker = (a: CaptionSpeaker | null | undefined, b: CaptionSpeaker | null | undefined): boolean => (a?.key ?? null) === (b?.key ?? null);

export function parseSpeakerLabel(label: string): SpeakerLabel {
  if (label === 'SPEAKER_ME') return { kind: 'me' };
  const m = /^SPEAKER_(\d+)$/.exec(label);
  return m ? { kind: 'indexed', index: Number(m[1]) + 1 } : { kind: 'named', text: label };
}

export function speakerDisplayName(speaker: CaptionSpeaker, renderLabel: (label: SpeakerLabel) => string): string {
  if (speaker.kind === 'person') return speaker.name ?? renderLabel(parseSpeakerLabel(speaker.label ?? speaker.key));
  if (speaker.kind === 'anonymous') return renderLabel(parseSpeakerLabel(speaker.label));
  return speaker.name;
}

export function speakerShortName(name: string): string {
  const chars = Array.from(name);
  return chars.length > 14 ? `${chars.slice(0, 13).join('')}…` : name;
}
