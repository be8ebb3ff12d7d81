// Input through the X server's test extension, as a user's keyboard and
// mouse give it: it reaches whichever window the server gives it to.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QPoint>
#include <QUrl>

namespace apptest {

// The keyboard and mouse as the display has them: keys pressed through the
// server's test extension go to whichever window has the display's input
// focus, clicks to the window under the pointer.
class Input {
public:
  Input() : FConn(xcb_connect(nullptr, nullptr)) {}
  ~Input() { xcb_disconnect(FConn); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool Ready() {
    if (xcb_connection_has_error(FConn)) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(FConn, &FTest);
    return ext && ext->present;
  }

  // The window that has the input focus.
  uint32_t Focus() {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr);
    uint32_t w = r ? r->focus : 0;
    free(r);
    return w;
  }

  // From now on, each time the focus leaves window w (for a window inside
  // it or any other) is counted.
  void Watch(uint32_t w) {
    const uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(FConn, w, XCB_CW_EVENT_MASK, &mask);
    Focus();  // the server has it
  }
  // How often it left since the last call.
  int FocusLeft() {
    Focus();  // every event before now has come
    int left = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
      if ((e->response_type & 0x7f) == XCB_FOCUS_OUT) {
        auto* out = reinterpret_cast<xcb_focus_out_event_t*>(e);
        if (out->mode == XCB_NOTIFY_MODE_NORMAL && out->detail != XCB_NOTIFY_DETAIL_POINTER) ++left;
      }
      free(e);
    }
    return left;
  }

  void Press(uint32_t keysym) {
    const uint8_t code = Code(keysym);
    for (uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) Fake(type, code);
    Focus();  // the server has both
  }

  // A key held down with another: Alt+Y is Chord(Alt_L, 'y').
  void Chord(uint32_t held, uint32_t keysym) {
    const uint8_t h = Code(held), k = Code(keysym);
    Fake(XCB_KEY_PRESS, h);
    Fake(XCB_KEY_PRESS, k);
    Fake(XCB_KEY_RELEASE, k);
    Fake(XCB_KEY_RELEASE, h);
    Focus();
  }

  // What a window manager sends when the user closes the window.
  void CloseRequest(uint32_t window) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = Atom("WM_PROTOCOLS");
    e.data.data32[0] = Atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(FConn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    // The server has taken the request once this answers. A sender that
    // disconnects before then may lose it: the server drops a hung-up
    // client's unread requests, and on a busy machine it reads late.
    Focus();
  }

  // A window manager runs on the display and frames new windows. The name a
  // manager leaves on the root window outlives it, and a manager still
  // starting may not take a window mapped meanwhile: so a probe window is
  // mapped, and the manager runs once it has framed the probe (a probe not
  // framed within a while gives way to a new one).
  bool WindowManagerRunning() {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
    const auto now = std::chrono::steady_clock::now();
    if (FProbe && now - FProbeSince > std::chrono::seconds(2)) {
      xcb_destroy_window(FConn, FProbe);
      FProbe = 0;
    }
    if (!FProbe) {
      FProbe = xcb_generate_id(FConn);
      xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
      xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FProbe, root, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        screen->root_visual, 0, nullptr);
      xcb_map_window(FConn, FProbe);
      FProbeSince = now;
    }
    xcb_query_tree_reply_t* t = xcb_query_tree_reply(FConn, xcb_query_tree(FConn, FProbe), nullptr);
    const bool framed = t && t->parent != root;
    free(t);
    if (!framed) return false;
    xcb_destroy_window(FConn, FProbe);
    xcb_flush(FConn);
    FProbe = 0;
    return true;
  }

  // Where the server shows a window's top-left corner, once the window is
  // viewable: under a window manager, only once the manager has framed and
  // placed it. (-1, -1) before.
  QPoint ShownAt(uint32_t window) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, window), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    if (!viewable) return QPoint(-1, -1);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(FConn, xcb_translate_coordinates(FConn, window, root, 0, 0), nullptr);
    const QPoint at = t ? QPoint(t->dst_x, t->dst_y) : QPoint(-1, -1);
    free(t);
    return at;
  }

  // The pointer to that point of the screen.
  void MoveTo(int x, int y) {
    Fake(XCB_MOTION_NOTIFY, 0, int16_t(x), int16_t(y));
    Focus();
  }
  void MoveTo(QPoint at) { MoveTo(at.x(), at.y()); }
  // A click of the left button where the pointer is.
  void Click() {
    for (uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) Fake(type, 1);
    Focus();  // the server has both
  }
  // A click of the right button where the pointer is.
  void RightClick() {
    for (uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) Fake(type, 3);
    Focus();
  }
  // Two left clicks in quick succession where the pointer is.
  void DoubleClick() {
    for (int i = 0; i < 2; ++i)
      for (uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) Fake(type, 1);
    Focus();
  }
  // A mouse button (1 left, 2 middle) pressed or let go where the pointer
  // is: a drag between the two.
  void Button(uint8_t button, bool down) {
    Fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
    Focus();
  }
  // A left click at (x, y) of the screen.
  void Click(int x, int y) {
    MoveTo(x, y);
    Click();
  }

private:
  uint32_t Atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(FConn, xcb_intern_atom(FConn, 0, uint16_t(strlen(name)), name), nullptr);
    uint32_t atom = r ? r->atom : 0;
    free(r);
    return atom;
  }

  uint8_t Code(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(FConn);
    const uint8_t first = setup->min_keycode, count = uint8_t(setup->max_keycode - first + 1);
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(FConn, xcb_get_keyboard_mapping(FConn, first, count), nullptr);
    uint8_t code = 0;
    if (r) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      const int n = xcb_get_keyboard_mapping_keysyms_length(r);
      for (int i = 0; i < n && !code; ++i)
        if (syms[i] == keysym) code = uint8_t(first + i / r->keysyms_per_keycode);
    }
    free(r);
    return code;
  }

  // The extension's FakeInput request.
  void Fake(uint8_t type, uint8_t code, int16_t x = 0, int16_t y = 0) {
    struct {
      uint8_t major, minor;
      uint16_t length;
      uint8_t type, detail, pad0[2];
      uint32_t time, root;
      uint8_t pad1[8];
      int16_t x, y;
      uint8_t pad2[7], device;
    } req{};
    static_assert(sizeof(req) == 36);
    req.type = type;
    req.detail = code;
    req.x = x;
    req.y = y;
    static const xcb_protocol_request_t kind = {2, &FTest, 2, 1};
    struct iovec parts[4];
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof(req);
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    xcb_send_request(FConn, 0, parts + 2, &kind);
  }

  xcb_connection_t* FConn;
  xcb_window_t FProbe = 0;  // see WindowManagerRunning
  std::chrono::steady_clock::time_point FProbeSince;
  static inline xcb_extension_t FTest = {"XTEST", 0};
};

// Files dropped on a window as a file manager drops them: it offers the
// file list (also as text, as the common file managers do), moves over the
// window, drops, and hands the names over when the window asks for them
// (the selection). The window asks while it handles the drag, so the
// source answers on a thread of its own.
class XdndDrop {
public:
  // Drops paths at the screen point at on the window a file manager picks
  // there: the outermost window under the point that has XdndAware, going
  // down from the root (through a window manager's frame), as the common
  // toolkits' drag sources do. That is the top-level window even where a
  // native child window under the point has XdndAware of its own.
  XdndDrop(QPoint at, const std::vector<std::string>& paths) : XdndDrop(0, at, paths) {}
  // Drops paths on window at the screen point at.
  XdndDrop(uint32_t window, QPoint at, const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
      FList += QUrl::fromLocalFile(QString::fromStdString(p)).toEncoded().toStdString() + "\r\n";
    FThread = std::thread([this, window, at] { Run(window, at); });
  }
  ~XdndDrop() {
    FStop = true;
    FThread.join();
  }
  XdndDrop(const XdndDrop&) = delete;
  XdndDrop& operator=(const XdndDrop&) = delete;

  // The window said that it has handled the drop.
  bool Finished() const { return FFinished; }
  // And that it took the files.
  bool Accepted() const { return FAccepted; }

private:
  // The outermost window under the screen point at that has XdndAware; 0
  // when none has.
  static uint32_t Aware(xcb_connection_t* c, uint32_t root, QPoint at, uint32_t xdndAware) {
    for (uint32_t w = root;;) {
      xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, root, w, int16_t(at.x()), int16_t(at.y())), nullptr);
      w = t ? t->child : 0;
      free(t);
      if (!w) return 0;
      xcb_get_property_reply_t* p =
          xcb_get_property_reply(c, xcb_get_property(c, 0, w, xdndAware, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
      const bool aware = p && p->type != XCB_NONE;
      free(p);
      if (aware) return w;
    }
  }

  void Run(uint32_t target, QPoint at) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t source = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, source, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto atom = [c](const char* name) {
      xcb_intern_atom_reply_t* r =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
      uint32_t a = r ? r->atom : 0;
      free(r);
      return a;
    };
    const uint32_t selection = atom("XdndSelection"), uriList = atom("text/uri-list"), copy = atom("XdndActionCopy");
    const uint32_t status = atom("XdndStatus"), finished = atom("XdndFinished");
    const uint32_t text = atom("text/plain;charset=utf-8"), utf8 = atom("UTF8_STRING");
    if (!target) target = Aware(c, screen->root, at, atom("XdndAware"));
    if (!target) {
      xcb_disconnect(c);
      return;
    }
    xcb_set_selection_owner(c, source, selection, XCB_CURRENT_TIME);
    auto send = [&](const char* type, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4) {
      xcb_client_message_event_t e{};
      e.response_type = XCB_CLIENT_MESSAGE;
      e.format = 32;
      e.window = target;
      e.type = atom(type);
      e.data.data32[0] = source;
      e.data.data32[1] = d1;
      e.data.data32[2] = d2;
      e.data.data32[3] = d3;
      e.data.data32[4] = d4;
      xcb_send_event(c, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
      xcb_flush(c);
    };
    send("XdndEnter", 5u << 24, uriList, text, utf8);
    send("XdndPosition", 0, uint32_t(at.x()) << 16 | uint32_t(at.y() & 0xffff), XCB_CURRENT_TIME, copy);
    bool dropped = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // only stops a hang
    while (!FStop && !FFinished && std::chrono::steady_clock::now() < until) {
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        ::poll(&p, 1, 20);
        continue;
      }
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r->time;
        n.requestor = r->requestor;
        n.selection = r->selection;
        n.target = r->target;
        n.property = XCB_NONE;
        if (r->target == uriList || r->target == text || r->target == utf8) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, r->target, 8,
                              uint32_t(FList.size()), FList.data());
          n.property = r->property;
        }
        xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        xcb_flush(c);
      } else if (type == XCB_CLIENT_MESSAGE) {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == status && !dropped) {
          dropped = true;
          send("XdndDrop", 0, XCB_CURRENT_TIME, 0, 0);
        } else if (m->type == finished) {
          FAccepted = (m->data.data32[1] & 1) != 0;
          FFinished = true;
        }
      }
      free(e);
    }
    xcb_destroy_window(c, source);
    xcb_disconnect(c);
  }

  std::string FList;
  std::atomic<bool> FStop{false}, FFinished{false}, FAccepted{false};
  std::thread FThread;
};

}  // namespace apptest
