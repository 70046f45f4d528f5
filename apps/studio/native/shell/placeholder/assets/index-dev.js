// Development page: asks the native side who it is, through the bridge module.
const line = document.getElementById('core-line');
import('./core-dev.js')
  .then(({ invoke }) => invoke('core_info', {}))
  .then((info) => {
    line.textContent = info && info.coreReal === true && info.name === 'kvr-core'
      ? `kvr-core ${info.version || 'ready'}`
      : 'draft walkthrough · sealing disabled';
  })
  .catch(() => { line.textContent = 'draft walkthrough · sealing disabled'; });
