/*
 * Takes byte arrays from the kept-array store or the heap, and on return offers large ones to the
 * store and frees the rest.
 */
#include "imaging/schedules/reused_memory.hpp"

#include "tensor/kept_arrays.hpp"
#include "tensor/storage.hpp"

namespace imaging::schedules {

std::uint8_t* take_memory(std::size_t bytes, std::size_t& kept) {
    kept = bytes;
    if (bytes >= tensor::storage::kept_from_bytes)
        if (std::uint8_t* memory = tensor::storage::kept_arrays<std::uint8_t>().take(bytes, kept)) return memory;
    auto* memory = new std::uint8_t[bytes > 0 ? bytes : 1];
    tensor::storage::advise_huge_pages(memory, bytes);
    return memory;
}

void give_back(std::uint8_t* memory, std::size_t bytes) noexcept {
    if (memory && bytes >= tensor::storage::kept_from_bytes &&
        tensor::storage::kept_arrays<std::uint8_t>().keep(memory, bytes))
        return;
    // Also reached when the store declines the array, and with null, which delete[] ignores.
    delete[] memory;
}

// bytes_ receives the kept size, which can exceed the request, so the destructor gives the array
// back under that size.
ReusedMemory::ReusedMemory(std::size_t bytes) { memory_.reset(take_memory(bytes, bytes_)); }

ReusedMemory::~ReusedMemory() { give_back(memory_.release(), bytes_); }

}  // namespace imaging::schedules
