import { domAnimation, LazyMotion, MotionConfig } from 'motion/react';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import {
  installGlobalErrorHandlers,
  LocaleRootWithTraySync,
  RootErrorBoundary,
  syncDesktopLocalSettings,
} from './shared';
import { AppRoot } from './app/AppRoot';
import { reloadLiveSwitches } from './app/dictation/dictationSettings';

async function start(): Promise<void> {
  installGlobalErrorHandlers();
  // Nothing renders before the stored settings are in place.
  await syncDesktopLocalSettings();
  // The settings file may have replaced the live switches the store read at load.
  reloadLiveSwitches();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      {/* Animation features load with the page (no split-off code); motion is reduced when the
          system asks for it. */}
      <LazyMotion features={domAnimation} strict>
        <MotionConfig reducedMotion="user">
          <RootErrorBoundary>
            <LocaleRootWithTraySync>
              <AppRoot />
            </LocaleRootWithTraySync>
          </RootErrorBoundary>
        </MotionConfig>
      </LazyMotion>
    </StrictMode>,
  );
}

void start();
