// Asks the native side who it is, through the bridge module, as the real page does.
const line = document.getElementById('core-line');
import('./core.js')
  .then(({ invoke }) => invoke('core_info', {}))
  .then((info) => { line.textContent = `kvr-core ${info.version}`; })
  .catch(() => { line.textContent = 'no native side'; });
