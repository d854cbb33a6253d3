import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { BusyProvider, useBusy, type BusyFeature, type DictationSource, type LiveSessionSource } from '../../src/app/BusyProvider';
import { FeatureContexts } from './featureContexts';

// A live page's session as the root sees it: a store the test moves by hand.
function session(start = { active: false, starting: false }) {
  let state = start;
  const listeners = new Set<() => void>();
  const source: LiveSessionSource = {
    subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    getSnapshot: () => state,
  };
  const set = (next: typeof state) => act(() => ((state = next), listeners.forEach((l) => l())));
  return { source, set };
}

function mount() {
  const root: { busy?: BusyFeature } = {};
  function Probe() {
    root.busy = useBusy();
    const { running, recording } = root.busy.live;
    return <output>{`${running}/${recording}/${root.busy.summary ?? 'idle'}`}</output>;
  }
  render(
    <FeatureContexts features={{}}>
      <BusyProvider>
        <Probe />
      </BusyProvider>
    </FeatureContexts>,
  );
  const shown = () => screen.getByRole('status').textContent;
  const attach = (source: LiveSessionSource) => {
    let detach = () => undefined as void;
    act(() => void (detach = root.busy!.attachLive(source)));
    return () => act(detach);
  };
  const attachDictation = (source: DictationSource) => {
    let detach = () => undefined as void;
    act(() => void (detach = root.busy!.attachDictation(source)));
    return () => act(detach);
  };
  return { shown, attach, attachDictation };
}

describe('the live session the root reads', () => {
  it('follows the registered session through starting, capturing and its end', () => {
    const { shown, attach } = mount();
    expect(shown()).toBe('false/false/idle');
    const live = session({ active: false, starting: true });
    const detach = attach(live.source);
    expect(shown()).toBe('true/false/an active live-captions session');
    live.set({ active: true, starting: false });
    expect(shown()).toBe('true/true/an active live-captions session');
    live.set({ active: false, starting: false });
    expect(shown()).toBe('false/false/idle');
    live.set({ active: true, starting: false });
    detach();
    expect(shown()).toBe('false/false/idle');
  });

  it('keeps a newer session when an older one is taken back', () => {
    const { shown, attach } = mount();
    const older = session({ active: true, starting: false });
    const newer = session({ active: false, starting: true });
    const detachOlder = attach(older.source);
    attach(newer.source);
    detachOlder();
    expect(shown()).toBe('true/false/an active live-captions session');
  });
});

describe('the dictation the root reads', () => {
  it('follows the registered controller until it is taken back', () => {
    const { shown, attachDictation } = mount();
    let active = true;
    const listeners = new Set<() => void>();
    const detach = attachDictation({ subscribe: (l) => (listeners.add(l), () => listeners.delete(l)), getActive: () => active });
    expect(shown()).toBe('false/false/active dictation');
    act(() => ((active = false), listeners.forEach((l) => l())));
    expect(shown()).toBe('false/false/idle');
    act(() => ((active = true), listeners.forEach((l) => l())));
    detach();
    expect(shown()).toBe('false/false/idle');
  });
});
