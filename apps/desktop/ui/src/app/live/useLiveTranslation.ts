import { useEffect, useMemo, useRef, useState } from 'react';
import type { RealtimeCaptionState } from '../../shared/realtime';
import { loadProfiles, PROFILES_CHANGED, PROFILES_KEY, subscribeKeys, subscribeWorkflow, workflowSelection, type TextProfile } from '../textTransform/profiles';
import { TransformEngine, type TransformTrack } from '../textTransform/transformEngine';
import { routerExecutor } from '../textTransform/workflowRunner';
import { LiveRows } from './liveRows';
import { LiveSentencePublisher } from './sentencePublisher';
import { TranslationFeed } from './translationFeed';
import { useRowsValue } from './useRowsValue';

export type CaptionViewMode = 'source' | 'bilingual' | 'derived';

const liveProfile = (): TextProfile | null => {
  const id = workflowSelection('live');
  return id ? (loadProfiles().find((p) => p.id === id) ?? null) : null;
};

// The live view's translation: settled sentences sent to one engine over the router, their
// tracks, the unpublished tail and the chosen view; a new session or profile starts afresh. The
// rows take each emission and track as a change, and `version` moves with them.
export function useLiveTranslation(captions: RealtimeCaptionState, busy: boolean) {
  const [profile, setProfile] = useState(liveProfile);
  const [profileEpoch, setProfileEpoch] = useState(0);
  const [sessionEpoch, setSessionEpoch] = useState(0);
  const [tail, setTail] = useState('');
  const [view, setView] = useState<CaptionViewMode>(profile ? 'bilingual' : 'source');
  const engine = useMemo(() => new TransformEngine(routerExecutor), []);
  const publisher = useMemo(() => new LiveSentencePublisher(), []);
  const feed = useMemo(() => new TranslationFeed(engine), [engine]);
  const rows = useMemo(() => new LiveRows(), []);
  const version = useRowsValue(rows.subscribe, () => rows.version());
  const profileRef = useRef(profile);
  profileRef.current = profile;

  useEffect(() => {
    const follow = () => {
      setProfile(liveProfile());
      setProfileEpoch((n) => n + 1);
    };
    const offWorkflow = subscribeWorkflow('live', follow);
    const offProfiles = subscribeKeys([PROFILES_KEY], PROFILES_CHANGED, follow);
    return () => {
      offWorkflow();
      offProfiles();
    };
  }, []);

  const wasBusy = useRef(busy);
  useEffect(() => {
    if (busy && !wasBusy.current) setSessionEpoch((n) => n + 1);
    wasBusy.current = busy;
  }, [busy]);

  useEffect(() => {
    publisher.reset();
    feed.reset();
    engine.reset();
    rows.reset();
    setTail('');
    setView(profileRef.current ? 'bilingual' : 'source');
  }, [publisher, feed, engine, rows, profileEpoch, sessionEpoch]);

  useEffect(() => {
    const offSentences = publisher.subscribe((emission) => {
      const current = profileRef.current;
      if (!current) return;
      // The rows first: the tracks the engine makes as it is sent find their sentences.
      rows.apply(emission);
      feed.send(emission, current);
      setTail(publisher.unpublishedTail());
    });
    const keep = (track: TransformTrack) => {
      if (track.profileId === profileRef.current?.id) rows.setTrack(track);
    };
    const offTracks = engine.subscribe((track) => {
      feed.onTrack(track);
      keep(track);
    });
    const offFailures = feed.subscribe(keep);
    return () => {
      offSentences();
      offTracks();
      offFailures();
    };
  }, [publisher, feed, engine, rows]);

  useEffect(() => {
    if (!profile) {
      publisher.reset();
      return;
    }
    publisher.observe(captions);
    setTail(publisher.unpublishedTail());
  }, [publisher, captions, profile, profileEpoch, sessionEpoch]);

  useEffect(
    () => () => {
      publisher.dispose();
      feed.reset();
      engine.reset();
    },
    [publisher, feed, engine],
  );

  return { profile, rows, version, tail, view: profile ? view : 'source', setView };
}
