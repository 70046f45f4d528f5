export const REPO_ROOT: string;
export function harnessPath(): string;
export function harnessAvailable(): boolean;
export type DialogAnswer = null | { path: string } | { url: string };
export interface HarnessResponse {
  answer?: any;
  rejected?: string;
  dialogs?: Array<{ kind: "folder" | "save"; title: string; defaultName?: string; filter?: unknown }>;
}
export interface Harness {
  dataDir: string;
  request(cmd: string, args?: Record<string, unknown>, dialog?: DialogAnswer): Promise<HarnessResponse>;
  close(): Promise<unknown>;
}
export function startHarness(dataDir: string, options?: { timeoutMs?: number }): Harness;
