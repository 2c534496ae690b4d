// Loading the libraries of opencv_libraries.hpp.
#include "opencv_libraries.hpp"

#include <stdexcept>

#include <dlfcn.h>

namespace imaging {

namespace {

template <typename Table>
const Table& loaded(const char* library, const char* entry) {
    // dlopen searches the run path of the module this is linked into, which names its own folder.
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("quorvale: cannot load ") + library + ": " + (why ? why : "unknown error"));
    }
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
