// The bridge: window.__KVR_IPC__.invoke(cmd, args) -> Promise<record>, rejected with text.
export function invoke(cmd, args) {
  const ipc = window.__KVR_IPC__;
  if (!ipc) return Promise.reject('no native bridge');
  return ipc.invoke(cmd, args);
}
