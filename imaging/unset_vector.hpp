// Vectors whose new values are left unset, for buffers written whole before they are read: a
// std::vector would first write zeros over every value, on one thread.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace imaging {

template <typename T>
struct Unset : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Unset<U>;
    };

    Unset() = default;
    template <typename U>
    Unset(const Unset<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* p, Arguments&&... arguments) {
        ::new (static_cast<void*>(p)) U(std::forward<Arguments>(arguments)...);
    }
};

template <typename T>
using UnsetVector = std::vector<T, Unset<T>>;

}  // namespace imaging
