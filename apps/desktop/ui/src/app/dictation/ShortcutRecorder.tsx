import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, isMac, logFrontendLine, subscribe, useI18n } from '../../shared';
import { ChordRecorder, nativeRecordTokens, shortcutDisplayNames } from './shortcutKeys';

interface RecordEvent {
  mods?: string[];
  key?: string | null;
  done?: boolean;
  cancelled?: boolean;
}

interface ShortcutRecorderProps {
  value: readonly string[];
  onChange: (tokens: string[]) => void;
  recordingLabel?: string;
  changeLabel?: string;
  cancelLabel?: string;
  conflictHint?: string;
  apple?: boolean;
}

const log = (line: string) => logFrontendLine(`dictation shortcut recorder: ${line}`);

// Records a chord from the window's own key events; the desktop side's recording event can also
// commit it (on Apple platforms it is the only source).
export function ShortcutRecorder({
  value,
  onChange,
  recordingLabel = 'Press any shortcut...',
  changeLabel = 'Change',
  cancelLabel = 'Cancel',
  conflictHint,
  apple = isMac,
}: ShortcutRecorderProps) {
  const { t } = useI18n();
  const [recording, setRecording] = useState(false);
  const [preview, setPreview] = useState<string[]>([]);
  const [conflict, setConflict] = useState(false);
  const [startMessage, setStartMessage] = useState<string | null>(null);
  const finished = useRef(true);
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };

  const finish = useCallback((reason: string) => {
    if (finished.current) return;
    finished.current = true;
    setRecording(false);
    setPreview([]);
    log(reason);
    void invoke('dictation_shortcut_record_cancel').catch(() => undefined);
  }, []);

  useEffect(() => {
    if (!recording) return;
    finished.current = false;
    const chord = new ChordRecorder();
    let sawNative = false;
    const commit = (tokens: string[], reason: string) => {
      finish(reason);
      latest.current.onChange(tokens);
    };
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.type === 'keydown' && e.repeat) return;
      const outcome = e.type === 'keydown' ? chord.keyDown(e.code) : chord.keyUp(e.code);
      if (!outcome) return;
      if (outcome.kind === 'preview') setPreview(outcome.tokens);
      else if (outcome.kind === 'cancel') finish('cancelled (escape)');
      else {
        setConflict(outcome.bareModifier);
        commit(outcome.tokens, `recorded shortcut (parts=${outcome.tokens.length}, source=dom)`);
      }
    };
    if (!apple) {
      window.addEventListener('keydown', onKey, true);
      window.addEventListener('keyup', onKey, true);
      log('recording started (dom)');
    }
    const unlisten = subscribe<RecordEvent>('dictation://shortcut-record', ({ payload }) => {
      if (!sawNative) {
        sawNative = true;
        log(`first native event (done=${payload.done === true} cancelled=${payload.cancelled === true})`);
      }
      if (finished.current) return;
      if (payload.cancelled) {
        if (apple) finish('cancelled (escape)');
        return;
      }
      if (payload.done) {
        if (!apple && !payload.key) return;
        const tokens = nativeRecordTokens(payload.mods ?? [], payload.key ?? null, latest.current.value);
        setConflict(false);
        commit(tokens, `recorded shortcut (parts=${tokens.length}, source=${apple ? 'native' : 'native-assist'})`);
      } else if (apple) {
        setPreview(nativeRecordTokens(payload.mods ?? [], null, []));
      }
    });
    const onBlur = () => finish('cancelled (focus lost)');
    window.addEventListener('blur', onBlur);
    // A reload runs no unmount, and the shell would keep recording and swallow the next press.
    const onLeave = () => finish('cancelled (unmount)');
    window.addEventListener('pagehide', onLeave);
    void invoke<{ active?: boolean; message?: string } | null>('dictation_shortcut_record_start')
      .catch(() => null)
      .then((reply) => {
        if (reply?.active === true) return log(apple ? 'recording started' : 'native assist armed');
        log(`start blocked (${reply?.message || 'no response'})`);
        if (apple) {
          finish('cancelled (start blocked)');
          setStartMessage(reply?.message ?? null);
        }
      });
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('pagehide', onLeave);
      unlisten();
      finish('cancelled (unmount)');
    };
  }, [recording, apple, finish]);

  const toggle = () => {
    if (recording) return finish('cancelled (manual)');
    setStartMessage(null);
    setConflict(false);
    setPreview([]);
    setRecording(true);
  };

  const shown = recording ? preview : value;
  return (
    <div className="shortcut-recorder">
      <div className="shortcut-keys" aria-live="polite">
        {recording && shown.length === 0 ? (
          <span className="shortcut-recording">{recordingLabel}</span>
        ) : (
          shortcutDisplayNames(shown, t).map((name, i) => (
            <kbd key={`${name}-${i}`} className="key-badge">
              {name}
            </kbd>
          ))
        )}
      </div>
      <button type="button" className="btn ghost sm" onClick={toggle} aria-pressed={recording}>
        {recording ? cancelLabel : changeLabel}
      </button>
      {!recording && startMessage ? (
        <p className="shortcut-hint">{startMessage}</p>
      ) : conflict && conflictHint ? (
        <p className="shortcut-hint">{conflictHint}</p>
      ) : null}
    </div>
  );
}
