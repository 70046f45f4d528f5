// Drives the native test harness program: one JSON request per line on its stdin, one
// JSON response per line on its stdout, answered in order.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

export function harnessPath() {
  return (
    process.env.KVR_HARNESS ||
    path.join(REPO_ROOT, "build/apps/studio/native/harness/kvr_studio_harness")
  );
}

export function harnessAvailable() {
  return existsSync(harnessPath());
}

const live = new Set();
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});

// Starts one harness with its own data folder. Every request gets a bounded wait.
export function startHarness(dataDir, { timeoutMs = 30000 } = {}) {
  const child = spawn(harnessPath(), ["--data-dir", dataDir], { stdio: ["pipe", "pipe", "pipe"] });
  live.add(child);
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const pending = [];
  let exited = null;
  const exitedPromise = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      live.delete(child);
      exited = { code, signal };
      for (const waiter of pending.splice(0)) {
        waiter.reject(new Error(`harness exited (${code ?? signal}) before answering: ${stderr.trim()}`));
      }
      resolve(exited);
    });
  });
  child.on("error", (error) => {
    for (const waiter of pending.splice(0)) waiter.reject(error);
  });
  const lines = readline.createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    const waiter = pending.shift();
    if (!waiter) return;
    clearTimeout(waiter.timer);
    try {
      waiter.resolve(JSON.parse(line));
    } catch (error) {
      waiter.reject(new Error(`harness wrote a line that is not JSON: ${line}`));
    }
  });

  return {
    dataDir,
    // dialog: undefined (the command opens none), null (closed without a choice),
    // {path} or {url}.
    request(cmd, args = {}, dialog) {
      if (exited) return Promise.reject(new Error(`harness has exited: ${stderr.trim()}`));
      const message = { cmd, args };
      if (dialog !== undefined) message.dialog = dialog;
      return new Promise((resolve, reject) => {
        const waiter = { resolve, reject, timer: null };
        waiter.timer = setTimeout(() => {
          // Answers are matched by order, so a lost answer makes the harness unusable.
          const index = pending.indexOf(waiter);
          if (index >= 0) pending.splice(index, 1);
          reject(new Error(`harness did not answer ${cmd} within ${timeoutMs} ms`));
          child.kill("SIGKILL");
        }, timeoutMs);
        pending.push(waiter);
        child.stdin.write(`${JSON.stringify(message)}\n`);
      });
    },
    async close() {
      if (exited) return exited;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 3000);
      const result = await exitedPromise;
      clearTimeout(timer);
      return result;
    },
  };
}
