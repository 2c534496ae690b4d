#include "imaging/schedules/reused_memory.hpp"

#include "tensor/kept_arrays.hpp"
#include "tensor/storage.hpp"

namespace imaging::schedules {

ReusedMemory::ReusedMemory(std::size_t bytes) : bytes_(bytes) {
    std::size_t kept = 0;
    if (std::uint8_t* memory = tensor::storage::kept_arrays<std::uint8_t>().take(bytes, kept)) {
        memory_.reset(memory);
        bytes_ = kept;
        return;
    }
    memory_.reset(new std::uint8_t[bytes > 0 ? bytes : 1]);
    tensor::storage::advise_huge_pages(memory_.get(), bytes);
}

ReusedMemory::~ReusedMemory() {
    if (bytes_ > 0 && tensor::storage::kept_arrays<std::uint8_t>().keep(memory_.get(), bytes_)) memory_.release();
}

}  // namespace imaging::schedules
