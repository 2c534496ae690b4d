// Whether a window system can be reached, checked before OpenCV's windows are asked for one.
#pragma once

#include <string>

struct xcb_connection_t;

namespace imaging {

// Qt, behind OpenCV's windows, aborts the whole process when its platform cannot start. The
// check passes when QT_QPA_PLATFORM names a platform other than xcb or Wayland (the user's own
// choice, such as offscreen), when an X display accepts a connection, or when a Wayland display
// does. The X connection is held while the check lives: an X server whose last client leaves
// resets and cuts off connections still being set up, such as the one Qt is about to make.
class WindowSystemCheck {
public:
    WindowSystemCheck();
    ~WindowSystemCheck();
    WindowSystemCheck(const WindowSystemCheck&) = delete;
    WindowSystemCheck& operator=(const WindowSystemCheck&) = delete;

    bool reachable() const { return reachable_; }

private:
    bool platform_reachable(const char* entry, const char* end);
    bool x_display_reachable();

    bool reachable_ = false;
    xcb_connection_t* x_connection_ = nullptr;
};

inline bool window_system_reachable() { return WindowSystemCheck().reachable(); }

// What `operation` says when it is refused because no window system can be reached.
inline std::string window_system_unreachable(const std::string& operation) {
    return operation +
           ": cannot reach a window system (an X display through DISPLAY, a Wayland display "
           "through WAYLAND_DISPLAY, or a Qt platform such as QT_QPA_PLATFORM=offscreen)";
}

}  // namespace imaging
