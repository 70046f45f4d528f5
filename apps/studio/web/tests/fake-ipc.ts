// A stand-in for the shell's IPC object: answers per command, records every call.
import { vi } from "vitest";

export type Responder = (args: Record<string, unknown>) => unknown;

export function installIpc(responders: Record<string, Responder | unknown>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const responder = responders[cmd];
    if (responder === undefined) throw `Command ${cmd} not found`;
    const value = typeof responder === "function" ? (responder as Responder)(args) : responder;
    return await value;
  });
  window.__KVR_IPC__ = { invoke };
  return { calls, invoke };
}

export function removeIpc() {
  delete window.__KVR_IPC__;
}

export const CORE_INFO = {
  name: "kvr-core",
  version: "0.1.0",
  schema: "quorvane.soul.v0",
  buildLabel: "desktop",
  trustedInstaller: false,
  coreReal: true,
  claim: "KVR-sealed / hash-sealed — not a private-key signature",
};

export const HEX = (c: string) => c.repeat(64);

export const SEAL_OUT = {
  ok: true,
  refused: false,
  message: "Sealed.",
  soulId: "soul_aaaaaaaaaaaa",
  bedrockHash: HEX("a"),
  genesisSha: HEX("b"),
  receiptHash: HEX("c"),
  packageDir: "/data/souls/soul_aaaaaaaaaaaa",
  sealedMarkdown: "# River.SOUL.md\n<sealed>\n",
  sealKind: "KVR-sealed",
  coreReal: true,
};

export function verifyOut(verdict: string, issues: string[] = [], message = `${verdict} — summary`) {
  return {
    ok: verdict === "VERIFIED",
    cancelled: false,
    verdict,
    message,
    issues,
    soulId: "soul_aaaaaaaaaaaa",
    bedrockHash: HEX("a"),
    genesisSha: HEX("b"),
    sealKind: "SOUL_INITIALIZED",
    chainCount: 1,
    packageDir: "/data/souls/soul_aaaaaaaaaaaa",
    coreReal: true,
  };
}

export const CANCELLED_VERIFY = {
  ok: false,
  cancelled: true,
  verdict: "MISSING",
  message: "cancelled",
  issues: [],
  soulId: null,
  bedrockHash: null,
  genesisSha: null,
  sealKind: null,
  chainCount: 0,
  packageDir: null,
  coreReal: true,
};

export const EXPORT_OUT = {
  ok: true,
  refused: false,
  cancelled: false,
  message: "Exported.",
  pluginDir: "/out/plugins/river",
  bundleHash: HEX("d"),
  soulId: "soul_aaaaaaaaaaaa",
  coreReal: true,
};

export const CARD_OUT = {
  ok: true,
  refused: false,
  cancelled: false,
  message: "Verification card saved.",
  savedPath: "/out/card.json",
  coreReal: true,
};
