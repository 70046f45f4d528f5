// Text rules shared by the preview and the seal gate. The white-space set is the
// Unicode White_Space property without U+0085 and with U+FEFF, so that every blank
// test, trim and squeeze on the page agrees with the others.
const WS_CLASS = "\\t\\n\\u000B\\u000C\\r \\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF";
const EDGES = new RegExp(`^[${WS_CLASS}]+|[${WS_CLASS}]+$`, "g");
const RUNS = new RegExp(`[${WS_CLASS}]+`);

export function trimSpace(text: string): string {
  return text.replace(EDGES, "");
}

export function isBlank(text: string): boolean {
  return trimSpace(text) === "";
}

// The text squeezed onto one line: white-space runs become single spaces.
export function oneLine(text: string, fallback: string): string {
  const squeezed = text
    .split(RUNS)
    .filter((piece) => piece !== "")
    .join(" ");
  return squeezed === "" ? fallback : squeezed;
}

// A multi-line text made safe inside a markdown section: lines that would open a
// heading or a code fence are escaped with one backslash.
export function safeBlock(text: string, fallback: string): string {
  const normalised = trimSpace(text.replace(/\r\n/g, "\n").replace(/\r/g, "\n"));
  if (normalised === "") return fallback;
  return normalised
    .split("\n")
    .map((line) =>
      line.startsWith("##") || line.startsWith("```") || line.startsWith("~~~") ? `\\${line}` : line,
    )
    .join("\n");
}

export function blockquote(text: string): string {
  return safeBlock(text, "—")
    .split("\n")
    .map((line) => `> ${line}`)
    .join("\n");
}
