// What a user does to a window from outside the program, for the real-window tests: a
// window manager's close request (the title bar's close button) and key presses through
// the X test extension, which reach the program like typed keys.
//
//   kvr_x_input close "<window title>"
//   kvr_x_input keys "<window title>" <key>...    keys such as ctrl+w, Return, alt+d
//   kvr_x_input keys "" <key>...                  to whatever holds the keyboard (a menu)
//   kvr_x_input click "<window title>" <x> <y> <button>   at a point of the window
//
// Exits 0 when done, 2 when no window has the title, 1 on any other failure.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The top-level window with the title, searched below the root (a window manager's frame
// puts the client one level down).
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
      if (title == name) found = children[i];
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

// "ctrl+shift+w": the modifiers are held while the last key is pressed.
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
  for (KeyCode code : keys) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  XSync(display, False);
  usleep(50000);  // one chord at a time, as typed
  return true;
}

}  // namespace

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

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kvr_x_input close|keys <title> [key...]\n");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const std::string command = argv[1];
  const bool focused = command == "keys" && argv[2][0] == '\0';
  Window window = focused ? 0 : find_titled(display, DefaultRootWindow(display), argv[2], 2);
  int status = 0;
  if (focused) {
    for (int i = 3; i < argc && status == 0; ++i) {
      if (!press_chord(display, argv[i])) status = 1;
    }
  } else if (window == 0) {
    status = 2;
  } else if (command == "close") {
    status = close_window(display, window);
  } else if (command == "click" && argc == 6) {
    status = click(display, window, std::atoi(argv[3]), std::atoi(argv[4]),
                   static_cast<unsigned>(std::atoi(argv[5])));
  } else if (command == "keys") {
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    usleep(100000);
    for (int i = 3; i < argc && status == 0; ++i) {
      if (!press_chord(display, argv[i])) status = 1;
    }
  } else {
    status = 1;
  }
  XCloseDisplay(display);
  return status;
}
