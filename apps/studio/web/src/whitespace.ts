// The page's white-space rules, shared by the preview, the seal gate and the screens.
// The set is the Unicode White_Space property without U+0085 and with U+FEFF, so that
// every blank test, trim and squeeze on the page agrees with the others.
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
