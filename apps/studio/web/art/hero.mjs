// Writes the welcome screen's hero picture as SVG on standard output: a pastel
// watercolour collage with a brass key at its centre, torn pieces of old maps, an open
// handwritten journal, butterflies, pressed flowers and a woman reading.
// draw-hero.sh rasterises it into the JPEG that the page ships.

const W = 1800;
const H = 1004;

// Seeded so that the picture is the same on every run.
let seed = 0x6b7672;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const between = (a, b) => a + (b - a) * rand();
const f = (n) => n.toFixed(1);

// A closed blob around (cx, cy) with a wobbling radius.
function blob(cx, cy, rx, ry, wobble = 0.18, points = 14) {
  const pts = [];
  for (let i = 0; i < points; i += 1) {
    const a = (i / points) * Math.PI * 2;
    const k = 1 + between(-wobble, wobble);
    pts.push([cx + Math.cos(a) * rx * k, cy + Math.sin(a) * ry * k]);
  }
  return smoothClosed(pts);
}

// Catmull-Rom through the points, as cubic curves.
function smoothClosed(pts) {
  const n = pts.length;
  let d = `M${f(pts[0][0])},${f(pts[0][1])}`;
  for (let i = 0; i < n; i += 1) {
    const p0 = pts[(i - 1 + n) % n];
    const p1 = pts[i];
    const p2 = pts[(i + 1) % n];
    const p3 = pts[(i + 2) % n];
    const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
    const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
    d += `C${f(c1[0])},${f(c1[1])} ${f(c2[0])},${f(c2[1])} ${f(p2[0])},${f(p2[1])}`;
  }
  return `${d}Z`;
}

// A rectangle whose edges are torn: many small jagged steps.
function tornRect(x, y, w, h, rough = 7) {
  const pts = [];
  const edge = (x0, y0, x1, y1) => {
    const steps = Math.max(6, Math.round(Math.hypot(x1 - x0, y1 - y0) / 14));
    for (let i = 0; i < steps; i += 1) {
      const t = i / steps;
      const nx = -(y1 - y0);
      const ny = x1 - x0;
      const len = Math.hypot(nx, ny);
      const j = between(-rough, rough);
      pts.push([x0 + (x1 - x0) * t + (nx / len) * j, y0 + (y1 - y0) * t + (ny / len) * j]);
    }
  };
  edge(x, y, x + w, y);
  edge(x + w, y, x + w, y + h);
  edge(x + w, y + h, x, y + h);
  edge(x, y + h, x, y);
  return `M${pts.map((p) => `${f(p[0])},${f(p[1])}`).join("L")}Z`;
}

// A wandering line: contour lines on maps, handwriting in the journal.
function wander(x, y, length, step, amplitude, freq) {
  let d = `M${f(x)},${f(y)}`;
  for (let s = step; s <= length; s += step) {
    const yy = y + Math.sin(s * freq + between(0, 0.6)) * amplitude + between(-amplitude, amplitude) * 0.3;
    d += `L${f(x + s)},${f(yy)}`;
  }
  return d;
}

// Cursive-looking scribble: loops along a line, with word gaps.
function handwriting(x, y, width, size) {
  let d = "";
  let cx = x;
  while (cx < x + width - size * 2) {
    const word = Math.round(between(2, 7));
    d += `M${f(cx)},${f(y)}`;
    for (let i = 0; i < word && cx < x + width; i += 1) {
      const tall = rand() < 0.25 ? size * 1.9 : size;
      const w = between(size * 0.7, size * 1.2);
      d += `C${f(cx + w * 0.2)},${f(y - tall)} ${f(cx + w * 0.9)},${f(y - tall)} ${f(cx + w * 0.55)},${f(y)}`;
      d += `S${f(cx + w * 0.9)},${f(y + size * 0.35)} ${f(cx + w * 1.1)},${f(y)}`;
      cx += w;
    }
    cx += between(size * 0.9, size * 1.8);
  }
  return d;
}

const out = [];
const push = (s) => out.push(s);

push(`<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">`);
push(`<defs>
  <filter id="wash" x="-30%" y="-30%" width="160%" height="160%">
    <feTurbulence type="fractalNoise" baseFrequency="0.012" numOctaves="3" seed="7" result="noise"/>
    <feDisplacementMap in="SourceGraphic" in2="noise" scale="60" xChannelSelector="R" yChannelSelector="G" result="d"/>
    <feGaussianBlur in="d" stdDeviation="6"/>
  </filter>
  <filter id="bleed" x="-20%" y="-20%" width="140%" height="140%">
    <feTurbulence type="fractalNoise" baseFrequency="0.035" numOctaves="2" seed="11" result="noise"/>
    <feDisplacementMap in="SourceGraphic" in2="noise" scale="9" xChannelSelector="R" yChannelSelector="G" result="d"/>
    <feGaussianBlur in="d" stdDeviation="0.8"/>
  </filter>
  <filter id="ink" x="-5%" y="-5%" width="110%" height="110%">
    <feTurbulence type="fractalNoise" baseFrequency="0.06" numOctaves="2" seed="5" result="noise"/>
    <feDisplacementMap in="SourceGraphic" in2="noise" scale="2.5" xChannelSelector="R" yChannelSelector="G"/>
  </filter>
  <filter id="grain" x="0" y="0" width="100%" height="100%">
    <feTurbulence type="fractalNoise" baseFrequency="0.9" numOctaves="2" seed="2" result="n"/>
    <feColorMatrix in="n" type="matrix" values="0 0 0 0 0.45  0 0 0 0 0.38  0 0 0 0 0.28  0 0 0 0.09 0"/>
  </filter>
  <filter id="shadow" x="-20%" y="-20%" width="140%" height="140%">
    <feGaussianBlur in="SourceAlpha" stdDeviation="10"/>
    <feOffset dx="8" dy="12" result="b"/>
    <feColorMatrix in="b" type="matrix" values="0 0 0 0 0.25  0 0 0 0 0.18  0 0 0 0 0.1  0 0 0 0.28 0"/>
    <feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge>
  </filter>
  <linearGradient id="brass" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#f3dc9b"/>
    <stop offset="0.35" stop-color="#d4a84f"/>
    <stop offset="0.6" stop-color="#b8862f"/>
    <stop offset="0.8" stop-color="#e6c47a"/>
    <stop offset="1" stop-color="#8d6423"/>
  </linearGradient>
  <linearGradient id="brassShaft" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#f6e3ab"/>
    <stop offset="0.45" stop-color="#c99a45"/>
    <stop offset="1" stop-color="#86601f"/>
  </linearGradient>
  <linearGradient id="page" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#fbf6ea"/>
    <stop offset="0.85" stop-color="#f4ead5"/>
    <stop offset="1" stop-color="#e2d3b4"/>
  </linearGradient>
  <linearGradient id="pageR" x1="1" y1="0" x2="0" y2="0">
    <stop offset="0" stop-color="#fbf6ea"/>
    <stop offset="0.85" stop-color="#f4ead5"/>
    <stop offset="1" stop-color="#e2d3b4"/>
  </linearGradient>
  <radialGradient id="vignette" cx="0.5" cy="0.5" r="0.75">
    <stop offset="0.6" stop-color="#f6efe3" stop-opacity="0"/>
    <stop offset="1" stop-color="#c9b89a" stop-opacity="0.35"/>
  </radialGradient>
</defs>`);

// Paper.
push(`<rect width="${W}" height="${H}" fill="#f6efe3"/>`);

// Soft washes of colour behind everything.
const washes = [
  [260, 230, 330, 230, "#cfe0ea"],
  [1500, 200, 360, 220, "#f2d4cb"],
  [900, 520, 520, 330, "#f3e6bf"],
  [420, 800, 380, 230, "#d9e5cf"],
  [1480, 820, 380, 240, "#ddd6ec"],
  [1100, 140, 260, 150, "#d9e5cf"],
  [120, 560, 200, 260, "#f2d4cb"],
  [1750, 520, 220, 300, "#cfe0ea"],
];
push(`<g filter="url(#wash)" opacity="0.85">`);
for (const [x, y, rx, ry, c] of washes) {
  push(`<path d="${blob(x, y, rx, ry, 0.22)}" fill="${c}" opacity="${f(between(0.55, 0.8))}"/>`);
}
push(`</g>`);

// Torn pieces of old maps.
function mapPiece(x, y, w, h, angle, tint) {
  push(`<g transform="rotate(${angle} ${x + w / 2} ${y + h / 2})" filter="url(#shadow)">`);
  const clipId = `map${x}${y}`;
  const outline = tornRect(x, y, w, h, 8);
  push(`<clipPath id="${clipId}"><path d="${outline}"/></clipPath>`);
  push(`<path d="${outline}" fill="${tint}"/>`);
  push(`<g clip-path="url(#${clipId})" filter="url(#bleed)">`);
  // water and land washes
  push(`<path d="${blob(x + w * 0.3, y + h * 0.6, w * 0.35, h * 0.3, 0.3)}" fill="#bcd3d8" opacity="0.55"/>`);
  push(`<path d="${blob(x + w * 0.75, y + h * 0.3, w * 0.25, h * 0.25, 0.3)}" fill="#d8cfa4" opacity="0.5"/>`);
  // grid
  for (let gx = x; gx < x + w; gx += 46) {
    push(`<line x1="${f(gx)}" y1="${y}" x2="${f(gx)}" y2="${y + h}" stroke="#a68d63" stroke-width="0.8" opacity="0.45"/>`);
  }
  for (let gy = y; gy < y + h; gy += 46) {
    push(`<line x1="${x}" y1="${f(gy)}" x2="${x + w}" y2="${f(gy)}" stroke="#a68d63" stroke-width="0.8" opacity="0.45"/>`);
  }
  // contour lines and coast
  for (let i = 0; i < 7; i += 1) {
    push(
      `<path d="${wander(x - 10, y + 20 + i * (h / 7), w + 20, 12, 7, 0.05)}" fill="none" stroke="#8f7449" stroke-width="${f(between(0.8, 1.6))}" opacity="0.55"/>`,
    );
  }
  // a dotted route with a cross
  let route = `M${f(x + w * 0.1)},${f(y + h * 0.8)}`;
  route += `C${f(x + w * 0.35)},${f(y + h * 0.2)} ${f(x + w * 0.55)},${f(y + h * 0.95)} ${f(x + w * 0.85)},${f(y + h * 0.35)}`;
  push(`<path d="${route}" fill="none" stroke="#9a4a3a" stroke-width="2.2" stroke-dasharray="6 8" opacity="0.7"/>`);
  const cx = x + w * 0.85;
  const cy = y + h * 0.35;
  push(`<path d="M${cx - 9},${cy - 9}L${cx + 9},${cy + 9}M${cx + 9},${cy - 9}L${cx - 9},${cy + 9}" stroke="#9a4a3a" stroke-width="3"/>`);
  push(`</g>`);
  push(`<path d="${outline}" fill="none" stroke="#c2ab7f" stroke-width="1.2" opacity="0.8"/>`);
  push(`</g>`);
}

function compass(cx, cy, r) {
  push(`<g opacity="0.75" filter="url(#bleed)">`);
  push(`<circle cx="${cx}" cy="${cy}" r="${r}" fill="none" stroke="#8f7449" stroke-width="1.5"/>`);
  push(`<circle cx="${cx}" cy="${cy}" r="${r * 0.8}" fill="none" stroke="#8f7449" stroke-width="0.8"/>`);
  for (let i = 0; i < 8; i += 1) {
    const a = (i / 8) * Math.PI * 2 - Math.PI / 2;
    const long = i % 2 === 0 ? r * 1.15 : r * 0.7;
    const side = a + Math.PI / 2;
    const tip = [cx + Math.cos(a) * long, cy + Math.sin(a) * long];
    const l = [cx + Math.cos(side) * r * 0.14, cy + Math.sin(side) * r * 0.14];
    const rr = [cx - Math.cos(side) * r * 0.14, cy - Math.sin(side) * r * 0.14];
    const fill = i === 0 ? "#9a4a3a" : i % 2 === 0 ? "#b49a6a" : "#d6c49b";
    push(`<path d="M${f(l[0])},${f(l[1])}L${f(tip[0])},${f(tip[1])}L${f(rr[0])},${f(rr[1])}Z" fill="${fill}" stroke="#7e6640" stroke-width="0.8"/>`);
  }
  push(`</g>`);
}

mapPiece(70, 70, 520, 360, -7, "#efe3c6");
mapPiece(1210, 40, 520, 330, 6, "#ede0c0");
mapPiece(560, 610, 420, 300, 4, "#f0e5ca");
mapPiece(1320, 560, 380, 300, -5, "#ece0c3");
compass(470, 340, 62);

// The open journal, lower left, with handwriting.
function journal(x, y, w, h, angle) {
  push(`<g transform="rotate(${angle} ${x + w / 2} ${y + h / 2})" filter="url(#shadow)">`);
  push(`<path d="M${x - 14},${y + 10} L${x + w + 14},${y + 10} L${x + w + 14},${y + h + 16} L${x - 14},${y + h + 16} Z" fill="#7d5a45"/>`);
  push(`<path d="M${x},${y} Q${x + w / 4},${y - 12} ${x + w / 2},${y + 6} L${x + w / 2},${y + h + 6} Q${x + w / 4},${y + h - 8} ${x},${y + h} Z" fill="url(#page)"/>`);
  push(`<path d="M${x + w},${y} Q${x + (w * 3) / 4},${y - 12} ${x + w / 2},${y + 6} L${x + w / 2},${y + h + 6} Q${x + (w * 3) / 4},${y + h - 8} ${x + w},${y + h} Z" fill="url(#pageR)"/>`);
  push(`<line x1="${x + w / 2}" y1="${y + 6}" x2="${x + w / 2}" y2="${y + h + 6}" stroke="#b9a47f" stroke-width="1.5"/>`);
  push(`<g fill="none" stroke="#5b4a3a" stroke-width="1.6" stroke-linecap="round" opacity="0.75" filter="url(#ink)">`);
  for (let line = 0; line < 10; line += 1) {
    const ly = y + 44 + line * ((h - 70) / 10);
    push(`<path d="${handwriting(x + 30, ly, w / 2 - 60, 7)}"/>`);
    if (line !== 6) push(`<path d="${handwriting(x + w / 2 + 28, ly, w / 2 - 60, 7)}"/>`);
  }
  push(`</g>`);
  // a little sketch of the key on the right page
  push(`<g fill="none" stroke="#6b5640" stroke-width="1.4" opacity="0.6">
    <circle cx="${x + w * 0.72}" cy="${y + h * 0.665}" r="14"/>
    <line x1="${x + w * 0.72 + 14}" y1="${y + h * 0.665}" x2="${x + w * 0.9}" y2="${y + h * 0.665}"/>
    <path d="M${x + w * 0.87},${y + h * 0.665} v10 M${x + w * 0.89},${y + h * 0.665} v7"/>
  </g>`);
  push(`</g>`);
}
journal(110, 560, 520, 340, -4);

// Pressed flowers.
function flower(cx, cy, r, petals, color, centre, stemTo, angle) {
  push(`<g opacity="0.85" filter="url(#bleed)">`);
  push(`<path d="M${cx},${cy} Q${f((cx + stemTo[0]) / 2 + 20)},${f((cy + stemTo[1]) / 2)} ${stemTo[0]},${stemTo[1]}" fill="none" stroke="#7f9468" stroke-width="3"/>`);
  const mx = (cx + stemTo[0]) / 2;
  const my = (cy + stemTo[1]) / 2;
  push(`<ellipse cx="${f(mx + 16)}" cy="${f(my)}" rx="20" ry="7" fill="#9db086" transform="rotate(${angle} ${f(mx + 16)} ${f(my)})"/>`);
  push(`<ellipse cx="${f(mx - 14)}" cy="${f(my + 22)}" rx="18" ry="6" fill="#9db086" transform="rotate(${-angle} ${f(mx - 14)} ${f(my + 22)})"/>`);
  for (let i = 0; i < petals; i += 1) {
    const a = (i / petals) * 360 + angle;
    push(`<ellipse cx="${cx}" cy="${f(cy - r * 0.6)}" rx="${f(r * 0.38)}" ry="${f(r * 0.62)}" fill="${color}" opacity="0.8" transform="rotate(${f(a)} ${cx} ${cy})"/>`);
  }
  push(`<circle cx="${cx}" cy="${cy}" r="${f(r * 0.25)}" fill="${centre}"/>`);
  push(`</g>`);
}
flower(720, 180, 34, 6, "#e9b7c0", "#d9a94e", [760, 330], 20);
flower(640, 250, 24, 5, "#c9bde6", "#e2c25f", [690, 360], -15);
flower(1080, 870, 30, 7, "#f0c6b0", "#c98f3f", [1010, 990], 35);
flower(1230, 930, 22, 5, "#e9b7c0", "#d9a94e", [1190, 1010], 10);
flower(1660, 420, 26, 6, "#f3dca0", "#b07d35", [1700, 540], -25);

// Butterflies.
function butterfly(cx, cy, s, angle, upper, lower) {
  push(`<g transform="translate(${cx} ${cy}) rotate(${angle}) scale(${s})" filter="url(#bleed)">`);
  push(`<path d="M0,0 C-30,-60 -80,-50 -70,-10 C-64,10 -30,8 0,0Z" fill="${upper}" opacity="0.85"/>`);
  push(`<path d="M0,0 C30,-60 80,-50 70,-10 C64,10 30,8 0,0Z" fill="${upper}" opacity="0.85"/>`);
  push(`<path d="M0,2 C-20,40 -50,48 -48,22 C-46,10 -24,6 0,2Z" fill="${lower}" opacity="0.85"/>`);
  push(`<path d="M0,2 C20,40 50,48 48,22 C46,10 24,6 0,2Z" fill="${lower}" opacity="0.85"/>`);
  push(`<circle cx="-44" cy="-22" r="6" fill="#fff8ee" opacity="0.7"/><circle cx="44" cy="-22" r="6" fill="#fff8ee" opacity="0.7"/>`);
  push(`<ellipse cx="0" cy="4" rx="3.5" ry="22" fill="#4a3b30"/>`);
  push(`<path d="M-1,-16 Q-10,-34 -16,-38 M1,-16 Q10,-34 16,-38" stroke="#4a3b30" stroke-width="1.5" fill="none"/>`);
  push(`</g>`);
}
butterfly(930, 150, 0.9, -18, "#a9c7e2", "#cfe0ef");
butterfly(1120, 300, 0.6, 24, "#f0b9a8", "#f7d8cb");
butterfly(300, 480, 0.55, -30, "#d6c4ec", "#eadff6");
butterfly(1600, 330, 0.7, 14, "#f2d58b", "#f8e8bb");
butterfly(820, 960, 0.45, 40, "#b9d6b0", "#dcebd5");

// The brass key, large and diagonal across the centre.
function key(cx, cy, scale, angle) {
  push(`<g transform="translate(${cx} ${cy}) rotate(${angle}) scale(${scale})" filter="url(#shadow)">`);
  push(`<g filter="url(#bleed)">`);
  // bow: an ornate ring with four lobes
  const lobes = [];
  for (let i = 0; i < 4; i += 1) {
    const a = (i / 4) * Math.PI * 2 + Math.PI / 4;
    lobes.push(`<circle cx="${f(-250 + Math.cos(a) * 62)}" cy="${f(Math.sin(a) * 62)}" r="46" fill="url(#brass)" stroke="#6e4f1d" stroke-width="3"/>`);
  }
  push(lobes.join(""));
  push(`<circle cx="-250" cy="0" r="92" fill="url(#brass)" stroke="#6e4f1d" stroke-width="3.5"/>`);
  // cut-outs show the paper through the bow
  push(`<circle cx="-250" cy="0" r="50" fill="#f3e6bf" stroke="#6e4f1d" stroke-width="3"/>`);
  for (let i = 0; i < 4; i += 1) {
    const a = (i / 4) * Math.PI * 2 + Math.PI / 4;
    push(`<circle cx="${f(-250 + Math.cos(a) * 84)}" cy="${f(Math.sin(a) * 84)}" r="13" fill="#f3e6bf" stroke="#6e4f1d" stroke-width="2.5"/>`);
  }
  push(`<path d="M-250,-36 L-222,0 L-250,36 L-278,0Z" fill="url(#brass)" stroke="#6e4f1d" stroke-width="2.5"/>`);
  // collar and shaft
  push(`<rect x="-170" y="-30" width="40" height="60" rx="10" fill="url(#brassShaft)" stroke="#6e4f1d" stroke-width="3"/>`);
  push(`<rect x="-140" y="-18" width="430" height="36" rx="16" fill="url(#brassShaft)" stroke="#6e4f1d" stroke-width="3"/>`);
  push(`<rect x="-60" y="-26" width="22" height="52" rx="8" fill="url(#brassShaft)" stroke="#6e4f1d" stroke-width="3"/>`);
  // bit with teeth
  push(`<path d="M200,16 L200,110 L230,110 L230,84 L252,84 L252,120 L290,120 L290,16 Z" fill="url(#brass)" stroke="#6e4f1d" stroke-width="3" stroke-linejoin="round"/>`);
  push(`<rect x="212" y="40" width="16" height="26" fill="#f3e6bf" stroke="#6e4f1d" stroke-width="2"/>`);
  // highlights
  push(`<path d="M-130,-9 L270,-9" stroke="#fff4cf" stroke-width="5" stroke-linecap="round" opacity="0.75"/>`);
  push(`<path d="M-310,-50 A90,90 0 0 1 -220,-88" stroke="#fff4cf" stroke-width="6" fill="none" stroke-linecap="round" opacity="0.7"/>`);
  push(`</g>`);
  push(`</g>`);
}
key(880, 470, 1.2, -14);

// The woman reading, seated on the right, in soft watercolour.
function reader(x, y, s) {
  push(`<g transform="translate(${x} ${y}) scale(${s})">`);
  // warm halo behind her
  push(`<path d="${blob(0, 40, 190, 240, 0.15)}" fill="#f7dccb" opacity="0.55" filter="url(#wash)"/>`);
  push(`<g filter="url(#bleed)">`);
  // skirt and body
  push(`<path d="M-120,250 C-140,170 -90,120 -40,105 L55,105 C110,125 150,190 135,255 C90,290 -70,292 -120,250Z" fill="#9fb4c9"/>`);
  push(`<path d="M-44,-10 C-70,30 -72,90 -56,130 L62,130 C78,90 70,25 44,-10 C20,-22 -20,-22 -44,-10Z" fill="#b5c7d8"/>`);
  push(`<path d="M-20,-18 L20,-18 L10,-2 L-10,-2Z" fill="#efd2bf"/>`);
  // neck and head, turned down toward the book
  push(`<rect x="-11" y="-44" width="22" height="30" rx="9" fill="#efcfb8"/>`);
  push(`<ellipse cx="-6" cy="-82" rx="40" ry="46" fill="#f2d6c2"/>`);
  // hair with a low bun
  push(`<path d="M-48,-86 C-52,-140 30,-150 42,-96 C46,-76 36,-60 28,-54 C30,-86 8,-104 -20,-102 C-36,-100 -44,-92 -48,-70Z" fill="#6b4a3a"/>`);
  push(`<circle cx="40" cy="-70" r="22" fill="#6b4a3a"/>`);
  push(`<path d="M-30,-120 C-10,-134 22,-130 34,-112" stroke="#8a6450" stroke-width="3" fill="none" opacity="0.7"/>`);
  // closed eyes looking down, a soft cheek
  push(`<path d="M-30,-78 q8,5 16,0 M2,-78 q8,5 16,0" stroke="#6b4a3a" stroke-width="2.2" fill="none" stroke-linecap="round"/>`);
  push(`<circle cx="-26" cy="-62" r="7" fill="#eab3a4" opacity="0.6"/>`);
  push(`<path d="M-14,-52 q7,4 14,0" stroke="#b66f62" stroke-width="2" fill="none" stroke-linecap="round"/>`);
  // arms holding the open book
  push(`<path d="M-52,10 C-90,60 -80,110 -30,122 L-10,110 C-48,96 -56,60 -34,30Z" fill="#8ea5bd"/>`);
  push(`<path d="M52,10 C90,60 80,110 30,122 L10,110 C48,96 56,60 34,30Z" fill="#8ea5bd"/>`);
  // the book
  push(`<path d="M-92,100 L-4,116 L-4,160 L-96,142Z" fill="#fbf5e8" stroke="#9b8664" stroke-width="2"/>`);
  push(`<path d="M84,100 L-4,116 L-4,160 L88,142Z" fill="#f6eedc" stroke="#9b8664" stroke-width="2"/>`);
  push(`<path d="M-96,142 L-4,160 L88,142 L88,150 L-4,168 L-96,150Z" fill="#8c5a4a"/>`);
  for (let i = 0; i < 4; i += 1) {
    push(`<path d="M${-82},${112 + i * 9} L${-16},${125 + i * 9}" stroke="#a49276" stroke-width="1.4" opacity="0.7"/>`);
    push(`<path d="M${8},${125 + i * 9} L${74},${112 + i * 9}" stroke="#a49276" stroke-width="1.4" opacity="0.7"/>`);
  }
  // hands
  push(`<ellipse cx="-40" cy="128" rx="14" ry="10" fill="#f0d0bb"/><ellipse cx="36" cy="128" rx="14" ry="10" fill="#f0d0bb"/>`);
  push(`</g>`);
  push(`</g>`);
}
reader(1450, 520, 1.15);

// A few loose paint specks.
push(`<g filter="url(#bleed)">`);
for (let i = 0; i < 40; i += 1) {
  const colors = ["#d9a94e", "#a9c7e2", "#e9b7c0", "#9db086", "#c9bde6"];
  push(
    `<circle cx="${f(between(0, W))}" cy="${f(between(0, H))}" r="${f(between(2, 7))}" fill="${colors[i % colors.length]}" opacity="${f(between(0.25, 0.6))}"/>`,
  );
}
push(`</g>`);

// Paper grain and a soft vignette over the whole collage.
push(`<rect width="${W}" height="${H}" filter="url(#grain)"/>`);
push(`<rect width="${W}" height="${H}" fill="url(#vignette)"/>`);
push(`</svg>`);

process.stdout.write(out.join("\n"));
