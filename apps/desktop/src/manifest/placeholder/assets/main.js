import { invoke, listen, show } from './ui.js';

// Stand-in main page until the front end is built into the program.
function installLinks(ids) {
  if (ids.length === 0) return;
  show(`install: ${ids.join(', ')}`);
  invoke('desktop_log', { message: `install links: ${ids.join(', ')}` });
}

listen('deeplink://install', (e) => installLinks(e.payload));
show('Vestral Desktop');
invoke('desktop_log_stage', { component: 'frontend', stage: 'first_screen' })
  .then(() => invoke('take_pending_deep_link'))
  .then((ids) => installLinks(ids))
  .then(() => invoke('desktop_log', { message: 'main window first screen' }))
  .then(() => invoke('desktop_show_main_window_ready').catch(() => null))
  .then(() => { document.body.dataset.ready = 'true'; })
  .catch((e) => show(`bridge error: ${JSON.stringify(e)}`));
