import { invoke, listen, show } from './ui.js';

// Stand-in main page until the front end is built into the program.
listen('deeplink://install', (e) => show(`install: ${e.payload.join(', ')}`));
show('Vestral Desktop');
invoke('desktop_log_stage', { component: 'frontend', stage: 'first_screen' })
  .then(() => invoke('desktop_log', { message: 'main window first screen' }))
  .then(() => invoke('desktop_show_main_window_ready').catch(() => null))
  .then(() => { document.body.dataset.ready = 'true'; })
  .catch((e) => show(`bridge error: ${JSON.stringify(e)}`));
