// Probes for a window system the way Qt's platform plugins would connect to one.
#include "window_system.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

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

bool x_display_reachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);  // honours DISPLAY
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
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

// One entry of a QT_QPA_PLATFORM list: a plugin name, optionally followed by ":options".
bool platform_reachable(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find(':'));
    if (name == "xcb") return x_display_reachable();
    if (name.compare(0, 7, "wayland") == 0) return wayland_display_reachable();
    return !name.empty();
}

}  // namespace

bool window_system_reachable() {
    const std::string platforms = environment("QT_QPA_PLATFORM");
    if (platforms.empty())
        return x_display_reachable() ||
               (!environment("WAYLAND_DISPLAY").empty() && wayland_display_reachable());

    // Qt tries a ';'-separated list in order and takes the first plugin that starts.
    std::size_t start = 0;
    while (start <= platforms.size()) {
        std::size_t end = platforms.find(';', start);
        if (end == std::string::npos) end = platforms.size();
        if (platform_reachable(platforms.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace imaging
