// What a user does to a window from outside the program, for the real-window tests: a
// window manager's close request (the title bar's close button), key presses and typing
// through the X test extension, which reach the program like typed keys, and clicks.
//
//   kvr_x_input close "<window title>"
//   kvr_x_input keys "<window title>" <key>...    keys such as ctrl+w, Return, alt+d
//   kvr_x_input type "<window title>" <text>      the characters of the UTF-8 text
//   kvr_x_input keys|type "" ...                  to whatever holds the keyboard (a menu,
//                                                 a native dialog)
//   kvr_x_input click "<window title>" <x> <y> <button>   at a point of the window
//
// Exits 0 when done, 2 when no window has the title, 1 on any other failure.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cuchar>
#include <optional>
#include <string>
#include <vector>

namespace {

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The shown top-level window with the title, searched below the root (a window manager's
// frame puts the client one level down). GTK's client leader carries the application's
// name too, is never shown, and can lie above the window once a dialog has come and gone.
Window find_titled(Display* display, Window parent, const std::string& title, int depth) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = count; i-- > 0 && found == 0;) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name && viewable(display, children[i])) found = children[i];
      XFree(name);
    }
    if (found == 0 && depth > 0) found = find_titled(display, children[i], title, depth - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

int close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, window, False, NoEventMask, &event)) return 1;
  XSync(display, False);
  return 0;
}

// The keys pressed in order and released in reverse: the modifiers are held while the
// last key goes down.
void press_stroke(Display* display, const std::vector<KeyCode>& keys) {
  for (KeyCode code : keys) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  XSync(display, False);
}

// "ctrl+shift+w": key names as X spells them (Return, BackSpace, a), ctrl/shift/alt for
// the left modifiers.
bool press_chord(Display* display, const std::string& chord) {
  std::vector<KeyCode> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = chord.find('+', start);
    std::string name = chord.substr(start, plus == std::string::npos ? plus : plus - start);
    if (name == "ctrl") name = "Control_L";
    if (name == "shift") name = "Shift_L";
    if (name == "alt") name = "Alt_L";
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) return false;
    keys.push_back(code);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  press_stroke(display, keys);
  usleep(50000);  // one chord at a time, as pressed
  return true;
}

// The keysym of a character: Latin-1 keysyms are the code points, every other
// character's is 0x1000000 + it. NoSymbol for a control character (Return and the like
// are keys, for `keys`).
KeySym keysym_of(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return NoSymbol;
  return c <= 0xff ? c : 0x1000000 | c;
}

// The UTF-8 text as code points; false for invalid UTF-8.
bool decode(const char* text, std::vector<char32_t>& out) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return false;
  std::mbstate_t state{};
  const char* end = text + std::strlen(text);
  while (text < end) {
    char32_t c = 0;
    const std::size_t used = std::mbrtoc32(&c, text, static_cast<std::size_t>(end - text), &state);
    if (used == 0 || used > static_cast<std::size_t>(end - text)) return false;
    out.push_back(c);
    text += used;
  }
  return true;
}

// Types characters as a person at this keyboard would: a character on the layout is its
// key, with Shift for the key's second level. Characters no key has (a path may hold
// any) are put on keys with no symbols before the first stroke and taken off after the
// last, so that no key changes its meaning while the program may still be reading
// strokes typed on it.
class Typist {
 public:
  explicit Typist(Display* display) : display_(display) {}
  ~Typist() {
    if (spares_.empty()) return;
    usleep(200000);  // the last strokes read with the mapping they were typed with
    for (const Spare& spare : spares_) map(spare.code, NoSymbol);
    XSync(display_, False);
  }
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  // Maps a spare key to every symbol of `syms` the layout has no key for; false when a
  // character is a control character or the spare keys run out.
  bool prepare(const std::vector<KeySym>& syms) {
    std::vector<KeyCode> empty = empty_keys();
    for (KeySym sym : syms) {
      if (sym == NoSymbol) return false;
      if (layout_stroke(sym).has_value() || spare_for(sym) != 0) continue;
      if (empty.empty()) return false;
      spares_.push_back({sym, empty.back()});
      empty.pop_back();
      map(spares_.back().code, sym);
    }
    if (!spares_.empty()) {
      XSync(display_, False);
      usleep(200000);  // the program reads the new mapping before the first stroke
    }
    return true;
  }

  void type(KeySym sym) {
    if (auto keys = layout_stroke(sym)) {
      press_stroke(display_, *keys);
    } else {
      press_stroke(display_, {spare_for(sym)});
    }
  }

 private:
  struct Spare {
    KeySym sym;
    KeyCode code;
  };

  // The key (and Shift) that types the symbol on the layout, at its first or second level.
  std::optional<std::vector<KeyCode>> layout_stroke(KeySym sym) const {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return std::nullopt;
    if (XkbKeycodeToKeysym(display_, code, 0, 0) == sym) return std::vector<KeyCode>{code};
    if (XkbKeycodeToKeysym(display_, code, 0, 1) == sym) {
      return std::vector<KeyCode>{XKeysymToKeycode(display_, XK_Shift_L), code};
    }
    return std::nullopt;
  }

  KeyCode spare_for(KeySym sym) const {
    for (const Spare& spare : spares_) {
      if (spare.sym == sym) return spare.code;
    }
    return 0;
  }

  std::vector<KeyCode> empty_keys() {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(display_, &min, &max);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per_);
    std::vector<KeyCode> empty;
    if (map == nullptr) return empty;
    for (int code = min; code <= max; ++code) {
      bool none = true;
      for (int level = 0; level < per_; ++level) {
        if (map[(code - min) * per_ + level] != NoSymbol) none = false;
      }
      if (none) empty.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
    return empty;
  }

  // Every level holds the symbol, so no modifier state changes what the key types.
  void map(KeyCode code, KeySym sym) {
    std::vector<KeySym> levels(static_cast<std::size_t>(per_), sym);
    XChangeKeyboardMapping(display_, code, per_, levels.data(), 1);
  }

  Display* display_;
  int per_ = 0;
  std::vector<Spare> spares_;
};

// The characters of the UTF-8 text, one stroke each; nothing typed when one cannot be.
bool type_text(Display* display, const char* text) {
  std::vector<char32_t> chars;
  if (!decode(text, chars)) {
    std::fprintf(stderr, "kvr_x_input: the text is not UTF-8\n");
    return false;
  }
  std::vector<KeySym> syms;
  for (char32_t c : chars) syms.push_back(keysym_of(c));
  Typist typist(display);
  if (!typist.prepare(syms)) {
    std::fprintf(stderr, "kvr_x_input: a character of the text has no key\n");
    return false;
  }
  for (KeySym sym : syms) typist.type(sym);
  usleep(50000);
  return true;
}

int click(Display* display, Window window, int x, int y, unsigned button) {
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y,
                             &child)) {
    return 1;
  }
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
  usleep(100000);
  return 0;
}

// `keys` or `type` after the window (if any) has the keyboard.
int press_or_type(Display* display, const std::string& command, int count, char** args) {
  if (command == "type") return count == 1 && type_text(display, args[0]) ? 0 : 1;
  for (int i = 0; i < count; ++i) {
    if (!press_chord(display, args[i])) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kvr_x_input close|keys|type|click <title> [argument...]\n");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const std::string command = argv[1];
  const bool typing = command == "keys" || command == "type";
  const bool focused = typing && argv[2][0] == '\0';
  Window window = focused ? 0 : find_titled(display, DefaultRootWindow(display), argv[2], 2);
  int status = 0;
  if (focused) {
    status = press_or_type(display, command, argc - 3, argv + 3);
  } else if (window == 0) {
    status = 2;
  } else if (command == "close") {
    status = close_window(display, window);
  } else if (command == "click" && argc == 6) {
    status = click(display, window, std::atoi(argv[3]), std::atoi(argv[4]),
                   static_cast<unsigned>(std::atoi(argv[5])));
  } else if (typing) {
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    usleep(100000);
    status = press_or_type(display, command, argc - 3, argv + 3);
  } else {
    status = 1;
  }
  XCloseDisplay(display);
  return status;
}
