// The bridge to the native commands, loaded by the page on its first command.
//
// The window shell injects one global object into every page it serves, at document start:
//   window.__KVR_IPC__ = { invoke(cmd: string, args: object): Promise<record> }
// The promise resolves with the command's result record (already parsed from JSON), or
// rejects with the rejection text, a plain string.

export interface KvrIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __KVR_IPC__?: KvrIpc;
  }
}

// Options are accepted for callers that pass them; the shell's IPC takes none.
export type InvokeOptions = Record<string, unknown>;

export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  _options?: InvokeOptions,
): Promise<T> {
  const ipc = window.__KVR_IPC__;
  if (!ipc) return Promise.reject("The desktop bridge is not available in this window.");
  return ipc.invoke(cmd, args) as Promise<T>;
}
