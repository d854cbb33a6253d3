import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { emitTo, Icon, invoke, isWindows, shellWindow, subscribe, useI18n } from '../shared';
import type { FloatTokenStream } from '../shared/realtime';
import { DerivedTokens, FloatTrackLayout, LINE_LIMIT_BOTH, LINE_LIMIT_SINGLE, panelHeight, type FloatLine } from './floatLayout';

interface FloatPayload extends FloatTokenStream {
  active: boolean;
  diarize: boolean;
  derivedText: string | null;
}

const warn = (text: string) => (error: unknown) => console.warn(text, error);

function readPayload(raw: Record<string, unknown>): FloatPayload {
  const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    active: raw.active === true,
    diarize: raw.diarize === true,
    baseIndex: count(raw.baseIndex),
    tokens: list(raw.tokens),
    liveCount: count(raw.liveCount),
    tags: list(raw.tags),
    epoch: count(raw.epoch),
    derivedText: typeof raw.derivedText === 'string' ? raw.derivedText : null,
  };
}

// Text widths on one reused canvas, in the track's own font.
function canvasMeasure(element: () => HTMLElement | null): (text: string) => number {
  let context: CanvasRenderingContext2D | null | undefined;
  return (text) => {
    context ??= document.createElement('canvas').getContext('2d');
    const el = element();
    if (!context || !el) return text.length * 8;
    const style = getComputedStyle(el);
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily.split(',')[0]}`;
    return context.measureText(text).width;
  };
}

function innerWidth(el: HTMLElement): number {
  const style = getComputedStyle(el);
  return el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
}

interface TrackProps {
  kind: 'source' | 'derived';
  stream: FloatTokenStream;
  diarize: boolean;
  lineLimit: number;
  cursor: boolean;
  onLines: (count: number) => void;
}

function FloatTrack({ kind, stream, diarize, lineLimit, cursor, onLines }: TrackProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const layout = useMemo(() => new FloatTrackLayout(canvasMeasure(() => ref.current)), []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(innerWidth(el));
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(innerWidth(el)));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const lines: FloatLine[] = useMemo(() => layout.layout({ ...stream, diarize, lineLimit, width }), [layout, stream, diarize, lineLimit, width]);
  useEffect(() => onLines(lines.length), [onLines, lines.length]);
  // A track that comes back (the next session) must not size the window by its old lines.
  useEffect(() => () => onLines(0), [onLines]);
  return (
    <div ref={ref} className={`float-track ${kind}`}>
      <div className="float-cap-viewport">
        {lines.map((line, i) => {
          const last = i === lines.length - 1;
          const spk = diarize && line.speaker >= 0 ? ` diar spk-${line.speaker % 4}` : '';
          return (
            <div key={line.id} className={`float-cap-line${last ? ' cur' : ''}${spk}`}>
              {line.tag !== null && diarize && line.speaker >= 0 ? <span className={`float-spk-tag spk-${line.speaker % 4}`}>{line.tag}</span> : null}
              {line.text}
              {last && cursor ? <span className="float-cursor" aria-hidden="true" /> : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}

// The floating captions panel: the main window sends what it shows; the shell sizes the window.
export function LiveFloatView() {
  const { t } = useI18n();
  const [payload, setPayload] = useState<FloatPayload | null>(null);
  const derived = useMemo(() => new DerivedTokens(), []);
  const [sourceLines, setSourceLines] = useState(0);
  const [derivedLines, setDerivedLines] = useState(0);

  useEffect(
    () =>
      subscribe<Record<string, unknown> | null>('vestral://live/float', ({ payload: raw }) => {
        setPayload(raw && raw.visible === true ? readPayload(raw) : null);
      }),
    [],
  );

  const derivedStream = useMemo(() => derived.tokens(payload?.derivedText ?? null), [derived, payload?.derivedText]);
  const hasSource = (payload?.tokens.length ?? 0) > 0;
  const hasDerived = derivedStream !== null;
  const both = hasSource && hasDerived;
  const limit = both ? LINE_LIMIT_BOTH : LINE_LIMIT_SINGLE;
  const z = hasSource ? Math.max(1, Math.min(limit, sourceLines)) : 0;
  const d = hasDerived ? Math.max(1, Math.min(limit, derivedLines)) : 0;
  const height = panelHeight(z, d);
  const drawn = payload !== null;
  useEffect(() => {
    if (drawn) void invoke('live_overlay_resize', { height }).catch(warn('Failed to resize live captions overlay window'));
  }, [height, drawn]);

  if (payload === null) return <div className="overlay-stage live-float-stage" />;

  const close = () => {
    setPayload(null);
    void emitTo('main', 'vestral://live/float-close', {}).catch(warn('Failed to close live captions float window'));
  };
  return (
    <div className="overlay-stage live-float-stage">
      <div className="float-win" role="status" aria-live="polite">
        <div className="float-win-bar" onMouseDown={startDrag}>
          <span className="float-win-label">
            {payload.active ? <span className="float-rec-dot" aria-hidden="true" /> : null}
            {t('live.floatLabel')}
          </span>
          <button type="button" className="float-close" title={t('common.close')} aria-label={t('common.close')} onMouseDown={(e) => e.stopPropagation()} onClick={close}>
            <Icon name="close" size={12} />
          </button>
        </div>
        <div className="float-win-body">
          {!hasSource && !hasDerived ? (
            <div className="float-placeholder">{t(payload.active ? 'live.waiting' : 'live.readyTitle')}</div>
          ) : (
            <div className={`float-dual${both ? ' has-derived' : ''}`}>
              {hasSource ? <FloatTrack kind="source" stream={payload} diarize={payload.diarize} lineLimit={limit} cursor={payload.active} onLines={setSourceLines} /> : null}
              {derivedStream ? <FloatTrack kind="derived" stream={derivedStream} diarize={false} lineLimit={limit} cursor={false} onLines={setDerivedLines} /> : null}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

// A press on the bar moves the window: by the shell outside Windows, by the page on Windows.
function startDrag(e: MouseEvent): void {
  if (e.button !== 0) return;
  if (!isWindows) {
    void invoke('live_overlay_begin_drag').catch(warn('Failed to start dragging live captions float window'));
    return;
  }
  const pointer = { x: e.screenX, y: e.screenY };
  // A press released before the window's position is read is a click: no drag follows it. Once
  // only, so a position that never comes leaves no listener behind.
  let released = false;
  const early = () => (released = true);
  window.addEventListener('mouseup', early, { once: true });
  void Promise.all([shellWindow.outerPosition(), shellWindow.scaleFactor()]).then(([position, scale]) => {
    window.removeEventListener('mouseup', early);
    if (released) return;
    const offset = { x: pointer.x - position.x / scale, y: pointer.y - position.y / scale };
    const move = (m: globalThis.MouseEvent) =>
      void shellWindow.setPosition({ Logical: { x: m.screenX - offset.x, y: m.screenY - offset.y } }).catch(warn('Failed to reposition live captions float window'));
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      const refresh = () => void invoke('live_overlay_refresh_chrome').catch(warn('Failed to refresh live captions float window after dragging'));
      refresh();
      setTimeout(refresh, 120);
      setTimeout(refresh, 360);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  }, warn('Failed to start dragging live captions float window'));
}
