// Loading the libraries of opencv_libraries.hpp.
#include "opencv_libraries.hpp"

#include <climits>
#include <stdexcept>

#include <dlfcn.h>
#include <unistd.h>

namespace imaging {

namespace {

// The folder of the file this code is linked into: a module, or a program.
std::string own_folder() {
    Dl_info info{};
    std::string file;
    if (::dladdr(reinterpret_cast<void*>(&own_folder), &info) != 0 && info.dli_fname != nullptr)
        file = info.dli_fname;
    if (file.find('/') == std::string::npos) {  // a program found on PATH
        char program[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
        file = length > 0 ? std::string(program, static_cast<std::size_t>(length)) : std::string();
    }
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The library beside the module (quorvale/_native), or in the quorvale/ folder beside it
// (_quorvale, and the programs of a build).
void* opened(const char* library) {
    const std::string folder = own_folder();
    std::string why;
    for (const std::string& path : {folder + "/" + library, folder + "/quorvale/" + library}) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        const char* error = ::dlerror();
        why = error ? error : "unknown error";
    }
    throw std::runtime_error(std::string("quorvale: cannot load ") + library + ": " +
                             (why.empty() ? "it is not in " + folder + " nor in " + folder + "/quorvale" : why));
}

template <typename Table>
const Table& loaded(const char* library, const char* entry) {
    void* handle = opened(library);
    using Entry = const Table* (*)();
    auto table = reinterpret_cast<Entry>(::dlsym(handle, entry));
    if (table == nullptr) throw std::runtime_error(std::string("quorvale: ") + library + " lacks " + entry);
    return *table();
}

}  // namespace

const OpenCvCodecs& opencv_codecs() {
    static const OpenCvCodecs& codecs = loaded<OpenCvCodecs>(codecs_library, codecs_entry);
    return codecs;
}

const OpenCvWindows& opencv_windows() {
    static const OpenCvWindows& windows = loaded<OpenCvWindows>(windows_library, windows_entry);
    return windows;
}

}  // namespace imaging
