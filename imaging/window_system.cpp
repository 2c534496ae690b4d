// Probes for a window system the way Qt's platform plugins would connect to one.
#include "window_system.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace imaging {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The socket that libwayland-client connects to: WAYLAND_DISPLAY (default "wayland-0"),
// relative to XDG_RUNTIME_DIR unless it is an absolute path.
bool wayland_display_reachable() {
    std::string path = environment("WAYLAND_DISPLAY");
    if (path.empty()) path = "wayland-0";
    if (path[0] != '/') {
        const std::string runtime_dir = environment("XDG_RUNTIME_DIR");
        if (runtime_dir.empty()) return false;
        path = runtime_dir + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool reachable =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return reachable;
}

}  // namespace

WindowSystemCheck::WindowSystemCheck() {
    const std::string platforms = environment("QT_QPA_PLATFORM");
    if (platforms.empty()) {
        reachable_ = x_display_reachable() ||
                     (!environment("WAYLAND_DISPLAY").empty() && wayland_display_reachable());
        return;
    }
    // Qt tries a ';'-separated list in order and takes the first plugin that starts.
    const char* entry = platforms.c_str();
    const char* const last = entry + platforms.size();
    while (!reachable_ && entry <= last) {
        const char* end = std::strchr(entry, ';');
        if (end == nullptr) end = last;
        reachable_ = platform_reachable(entry, end);
        entry = end + 1;
    }
}

WindowSystemCheck::~WindowSystemCheck() {
    if (x_connection_ != nullptr) xcb_disconnect(x_connection_);
}

// One entry of a QT_QPA_PLATFORM list: a plugin name, optionally followed by ":options".
bool WindowSystemCheck::platform_reachable(const char* entry, const char* end) {
    const char* colon = std::find(entry, end, ':');
    const std::string name(entry, colon);
    if (name == "xcb") return x_display_reachable();
    if (name.compare(0, 7, "wayland") == 0) return wayland_display_reachable();
    return !name.empty();
}

bool WindowSystemCheck::x_display_reachable() {
    if (environment("DISPLAY").empty()) return false;
    // A connection cut off by a server reset (its last client just left) is tried again, for
    // at most 0.3 s in all.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);  // honours DISPLAY
        if (xcb_connection_has_error(connection) == 0) {
            x_connection_ = connection;
            return true;
        }
        xcb_disconnect(connection);
    }
    return false;
}

}  // namespace imaging
