// Whether a window system can be reached, checked before OpenCV's windows are asked for one.
#pragma once

namespace imaging {

// Qt, behind OpenCV's windows, aborts the whole process when its platform cannot start. True
// when QT_QPA_PLATFORM names a platform other than xcb or Wayland (the user's own choice, such
// as offscreen), when an X display accepts a connection, or when a Wayland display does.
bool window_system_reachable();

}  // namespace imaging
