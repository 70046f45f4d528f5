// Types text into whatever window has the keyboard focus on an X display, through the
// XTEST extension, speaking the X protocol itself over the display's local socket. A
// native GTK dialog is out of WebDriver's reach; this is how a test answers one, as a
// person at the keyboard would.
import net from 'node:net';

const KEYSYM = { '\n': 0xff0d, '\b': 0xff08, shift: 0xffe1, ctrl: 0xffe3 };
const KEY_PRESS = 2;
const KEY_RELEASE = 3;

const pad4 = (n) => (4 - (n % 4)) % 4;

class XConnection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    this.sequence = 0;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.drain();
    });
    socket.on('error', (e) => this.failAll(e));
    socket.on('close', () => this.failAll(new Error('the X connection closed')));
  }

  failAll(error) {
    for (const waiter of this.waiters.splice(0)) waiter.reject(error);
  }

  // Hands complete messages to the waiters in order: the setup answer first, then one
  // 32-byte unit (plus its extra length, for a reply) per awaited reply.
  drain() {
    while (this.waiters.length > 0) {
      const waiter = this.waiters[0];
      const size = waiter.size(this.buffer);
      if (size === null || this.buffer.length < size) return;
      const message = this.buffer.subarray(0, size);
      this.buffer = this.buffer.subarray(size);
      this.waiters.shift();
      if (message[0] === 0 && waiter.kind === 'reply') {
        waiter.reject(new Error(`X error ${message[1]} for request ${message.readUInt16LE(2)}`));
      } else if (message[0] >= 2 && waiter.kind === 'reply') {
        // An event: not for us; wait on.
        this.waiters.unshift(waiter);
      } else {
        waiter.resolve(message);
      }
    }
  }

  expect(kind, size) {
    return new Promise((resolve, reject) => {
      this.waiters.push({ kind, size, resolve, reject });
      this.drain();
    });
  }

  send(request, { reply = false } = {}) {
    this.sequence += 1;
    this.socket.write(request);
    if (!reply) return null;
    return this.expect('reply', (b) => {
      if (b.length < 32) return null;
      return b[0] === 1 ? 32 + 4 * b.readUInt32LE(4) : 32;
    });
  }
}

async function connect(display) {
  const number = /^:(\d+)/.exec(display)?.[1];
  if (number === undefined) throw new Error(`not a local display: ${display}`);
  const socket = net.connect({ path: `/tmp/.X11-unix/X${number}` });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const x = new XConnection(socket);
  const setup = Buffer.alloc(12);
  setup.write('l', 0); // little-endian
  setup.writeUInt16LE(11, 2);
  setup.writeUInt16LE(0, 4);
  socket.write(setup);
  const answer = await x.expect('setup', (b) => (b.length < 8 ? null : 8 + 4 * b.readUInt16LE(6)));
  if (answer[0] !== 1) throw new Error(`the X server refused the connection: ${answer.subarray(8).toString()}`);
  x.minKeycode = answer[8 + 26];
  x.maxKeycode = answer[8 + 27];
  return x;
}

async function xtestOpcode(x) {
  const name = 'XTEST';
  const request = Buffer.alloc(8 + name.length + pad4(name.length));
  request[0] = 98; // QueryExtension
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(name.length, 4);
  request.write(name, 8);
  const reply = await x.send(request, { reply: true });
  if (!reply[8]) throw new Error('the X server has no XTEST extension');
  return reply[9];
}

// keysym -> { keycode, shift }
async function keyboardMap(x) {
  const count = x.maxKeycode - x.minKeycode + 1;
  const request = Buffer.alloc(8);
  request[0] = 101; // GetKeyboardMapping
  request.writeUInt16LE(2, 2);
  request[4] = x.minKeycode;
  request[5] = count;
  const reply = await x.send(request, { reply: true });
  const perKeycode = reply[1];
  const map = new Map();
  for (let i = 0; i < count; i += 1) {
    for (let level = 0; level < Math.min(perKeycode, 2); level += 1) {
      const sym = reply.readUInt32LE(32 + 4 * (i * perKeycode + level));
      if (sym !== 0 && !map.has(sym)) map.set(sym, { keycode: x.minKeycode + i, shift: level === 1 });
    }
  }
  return map;
}

function fakeKey(opcode, type, keycode) {
  const request = Buffer.alloc(36);
  request[0] = opcode;
  request[1] = 2; // FakeInput
  request.writeUInt16LE(9, 2);
  request[4] = type;
  request[5] = keycode;
  return request;
}

// Presses each stroke in turn on the focused window of `display`: a character ("\n" is
// Return, "\b" BackSpace), or a chord such as { ctrl: true, key: 'a' }. Resolves once the server has
// handled every key.
export async function pressKeys(display, strokes) {
  const x = await connect(display);
  try {
    const opcode = await xtestOpcode(x);
    const keys = await keyboardMap(x);
    const modifier = (sym) => {
      const key = keys.get(sym);
      if (!key) throw new Error(`no key for keysym ${sym.toString(16)}`);
      return key.keycode;
    };
    for (const stroke of strokes) {
      const { key: char, ctrl = false } = typeof stroke === 'string' ? { key: stroke } : stroke;
      const key = keys.get(KEYSYM[char] ?? char.codePointAt(0));
      if (!key) throw new Error(`no key types ${JSON.stringify(char)}`);
      const held = [...(ctrl ? [modifier(KEYSYM.ctrl)] : []), ...(key.shift ? [modifier(KEYSYM.shift)] : [])];
      for (const code of held) x.send(fakeKey(opcode, KEY_PRESS, code));
      x.send(fakeKey(opcode, KEY_PRESS, key.keycode));
      x.send(fakeKey(opcode, KEY_RELEASE, key.keycode));
      for (const code of held.reverse()) x.send(fakeKey(opcode, KEY_RELEASE, code));
    }
    // GetInputFocus: its reply comes after every key above was handled.
    const sync = Buffer.alloc(4);
    sync[0] = 43;
    sync.writeUInt16LE(1, 2);
    await x.send(sync, { reply: true });
  } finally {
    x.socket.destroy();
  }
}

export const typeKeys = (display, text) => pressKeys(display, [...text]);
