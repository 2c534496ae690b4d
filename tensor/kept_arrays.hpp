// Freed arrays kept for the next ones they fit: results made in a loop, one a call or one a call
// on each of several threads, then take no fresh pages, which the system zeroes one fault at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace tensor::storage {

// The most bytes kept of one element type, in all: a process should not hold a picture's worth
// of memory it no longer uses.
constexpr std::size_t kept_array_bytes = std::size_t{64} << 20;

// Arrays of T made by array new: at most most_kept of them, kept_array_bytes in all.
template <typename T>
class KeptArrays {
public:
    static constexpr std::size_t most_kept = 32;

    KeptArrays() = default;
    KeptArrays(const KeptArrays&) = delete;
    KeptArrays& operator=(const KeptArrays&) = delete;
    ~KeptArrays() {
        for (std::size_t i = 0; i < held_; ++i) delete[] kept_[i].array;
    }

    // The smallest kept array of at least `wanted` elements and at most twice as many, no longer
    // kept, its element count in `count`; nullptr where none is.
    T* take(std::size_t wanted, std::size_t& count) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = held_;
        for (std::size_t i = 0; i < held_; ++i) {
            const std::size_t n = kept_[i].count;
            if (n >= wanted && n / 2 <= wanted && (best == held_ || n < kept_[best].count)) best = i;
        }
        if (best == held_) return nullptr;
        const Kept taken = kept_[best];
        remove(best);
        count = taken.count;
        return taken.array;
    }

    // Whether it keeps `freed`, of `n` elements. To make room, kept arrays smaller than it are
    // freed, the smallest first; larger ones stay, and then `freed` may not.
    bool keep(T* freed, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes > kept_array_bytes) return false;
        std::array<T*, most_kept> dropped{};
        std::size_t drops = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t smaller = 0, smaller_bytes = 0;
            for (std::size_t i = 0; i < held_; ++i)
                if (kept_[i].count < n) {
                    ++smaller;
                    smaller_bytes += kept_[i].count * sizeof(T);
                }
            if (held_ - smaller == most_kept || bytes_ - smaller_bytes + bytes > kept_array_bytes) return false;
            while (held_ == most_kept || bytes_ + bytes > kept_array_bytes) {
                const std::size_t s = smallest();
                dropped[drops++] = kept_[s].array;
                remove(s);
            }
            kept_[held_++] = {freed, n};
            bytes_ += bytes;
        }
        for (std::size_t i = 0; i < drops; ++i) delete[] dropped[i];
        return true;
    }

private:
    struct Kept {
        T* array;
        std::size_t count;
    };

    void remove(std::size_t i) {
        bytes_ -= kept_[i].count * sizeof(T);
        kept_[i] = kept_[--held_];
    }

    std::size_t smallest() const {
        std::size_t s = 0;
        for (std::size_t i = 1; i < held_; ++i)
            if (kept_[i].count < kept_[s].count) s = i;
        return s;
    }

    std::mutex mutex_;
    std::array<Kept, most_kept> kept_{};
    std::size_t held_ = 0;
    std::size_t bytes_ = 0;
};

// The kept arrays in use: this library's own, unless it was pointed at another's. Each Python
// extension module holds a copy of this library, and a result made by one is often freed by
// another: one store for all of them lets each reuse what the others free. Pointed elsewhere
// only while its own store is empty, before any thread allocates.
template <typename T>
KeptArrays<T>*& kept_arrays_in_use() {
    static KeptArrays<T> own;
    static KeptArrays<T>* used = &own;
    return used;
}

template <typename T>
KeptArrays<T>& kept_arrays() {
    return *kept_arrays_in_use<T>();
}

}  // namespace tensor::storage
