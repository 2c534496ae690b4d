#include "imaging/schedules/reused_memory.hpp"

#include <mutex>

#include "tensor/storage.hpp"

namespace imaging::schedules {

namespace {

// One block kept, the largest given back: concurrent calls beyond the first take fresh memory.
struct Kept {
    std::mutex mutex;
    std::unique_ptr<std::uint8_t[]> memory;
    std::size_t bytes = 0;
};

Kept& kept() {
    static Kept block;
    return block;
}

}  // namespace

ReusedMemory::ReusedMemory(std::size_t bytes) : bytes_(bytes) {
    {
        Kept& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.memory && k.bytes >= bytes) {
            memory_ = std::move(k.memory);
            bytes_ = k.bytes;
            return;
        }
    }
    memory_.reset(new std::uint8_t[bytes > 0 ? bytes : 1]);
    tensor::storage::advise_huge_pages(memory_.get(), bytes);
}

ReusedMemory::~ReusedMemory() {
    if (bytes_ > kept_memory_bytes) return;
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!k.memory || k.bytes <= bytes_) {
        k.memory = std::move(memory_);
        k.bytes = bytes_;
    }
}

}  // namespace imaging::schedules
