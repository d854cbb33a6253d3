import { invoke, show } from './ui.js';

const overlay = new URLSearchParams(location.search).get('overlay') ?? 'unknown';
show(`Vestral ${overlay} overlay`);
invoke('desktop_log_stage', { component: 'frontend', stage: `${overlay}_overlay_ready` })
  .then(() => { document.body.dataset.ready = 'true'; })
  .catch((e) => show(`bridge error: ${JSON.stringify(e)}`));
