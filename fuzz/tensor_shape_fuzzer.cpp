// Fuzzes tensors made from arbitrary ranks and extents: the element count, addressing, copies,
// moves, the element-wise operations and the text form, compared with printf's "%f".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tensor/elementwise.hpp"
#include "tensor/tensor.hpp"

using Tensor = tensor::Tensor<float>;

namespace {

constexpr std::int64_t max_built = 1 << 16;  // larger valid shapes are only counted
constexpr std::int64_t max_rendered = 1 << 10;
// No real count is negative, so -1 cannot be mistaken for one. It is also below max_built, which
// lets refused shapes go on to the constructor.
constexpr std::int64_t refused = -1;

using fuzz::check;

// Unlike ==, this tells 0.0 from -0.0 and finds a NaN equal to its own copy.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The element count that the data model gives a shape, or `refused`.
std::int64_t expected_count(const std::vector<int>& dims) {
    // Negative extents are looked for before zeros, so {-1, 0} is refused rather than counted as
    // empty.
    if (std::any_of(dims.begin(), dims.end(), [](int d) { return d < 0; })) return refused;
    // A zero settles the count before any product is formed: {65536, 65536, 0} gives 0, although
    // its first two extents alone would exceed the limit.
    if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return 0;
    std::int64_t count = 1;
    for (int d : dims) {
        // Before each step count is at most INT32_MAX, and so is d, so the product stays below
        // 2^62 and cannot overflow.
        count *= d;
        if (count > INT32_MAX) return refused;
    }
    return count;
}

// The text form written out the plain way: line breaks by division, numbers by snprintf.
std::string reference_text(const Tensor& t) {
    std::string text = "tensor(" + std::to_string(t.rank) + "D)<f>:\n";
    const int n = t.length();
    for (int p = 0; p < n; ++p) {
        // A last extent of zero would make the tensor empty, so the loop never divides by it. For
        // 2 x 2 x 3, one line break precedes elements 3 and 9, and two precede element 6.
        if (t.rank >= 1 && p != 0 && p % t.dims[t.rank - 1] == 0) text += '\n';
        if (t.rank >= 2 && p != 0 && p % (t.dims[t.rank - 1] * t.dims[t.rank - 2]) == 0)
            text += '\n';
        // The longest finite float takes 39 digits before the point; with space, sign, point, six
        // decimals and terminator that is 49 characters.
        char number[64];
        std::snprintf(number, sizeof number, " %f", static_cast<double>(t.data[p]));
        text += number;
    }
    return text;
}

// Needs a tensor with at least one element, since every axis must offer an index from 0 to its
// extent - 1.
void check_addressing(const Tensor& t, fuzz::Input& in) {
    std::vector<int> index;
    std::int64_t reference = 0;
    for (int axis = 0; axis < t.rank; ++axis) {
        index.push_back(in.in_range(0, t.dims[axis] - 1));
        // Folds in one axis at a time: extents {2, 3, 4} with index {1, 2, 3} give 1, then 1 * 3 +
        // 2 = 5, then 5 * 4 + 3 = 23, the last of 24 elements.
        reference = reference * t.dims[axis] + index.back();
    }
    check(t.offset_of(index) == reference, "offset_of is not row-major");
    if (t.rank == 2) check(&t(index[0], index[1]) == t.data + reference, "two-index access");
    // Rank 1 is skipped because a single index is valid there.
    if (t.rank != 1) {
        try {
            (void)t(0);
            check(false, "one index on a tensor of another rank was accepted");
        } catch (const std::runtime_error& e) {
            check(std::string(e.what()) == "Error: incorrect number of indexes", "index count");
        }
    }
}

void check_copies(const Tensor& t) {
    Tensor copy(t);
    check(copy.rank == t.rank && copy.length() == t.length(), "copy shape");
    // A rank 0 tensor has no extents array, so null is expected on both sides instead of two
    // distinct pointers.
    check(t.rank == 0 ? copy.dims == nullptr : copy.dims != t.dims, "copy shares dims");
    // This holds for empty tensors too, so two of them may not both have null data.
    check(copy.data != t.data, "copy shares data");
    for (int p = 0; p < t.length(); ++p) check(same_bits(copy.data[p], t.data[p]), "copy values");

    Tensor moved(std::move(copy));
    // Rank -1 marks the moved-from state, as rank 0 already means a tensor of one element.
    check(copy.rank == -1 && copy.dims == nullptr && copy.data == nullptr, "moved-from state");
    check(copy.to_string() == "tensor(null)", "moved-from text");
    copy = std::move(moved);  // a move assignment makes it live again
    check(copy.rank == t.rank && moved.rank == -1, "move assignment");
}

void check_elementwise(const Tensor& t, float scalar) {
    const Tensor quotient = tensor::div(t, scalar);
    const Tensor product = tensor::mul(t, scalar);
    for (int p = 0; p < t.length(); ++p) {
        const float q = t.data[p] / scalar, m = t.data[p] * scalar;
        // q != q is true only for NaN. Any NaN is then accepted, because its sign and payload may
        // depend on how the operation was carried out; other results must match bit for bit.
        check(same_bits(quotient.data[p], q) || (q != q && quotient.data[p] != quotient.data[p]),
              "div");
        check(same_bits(product.data[p], m) || (m != m && product.data[p] != product.data[p]),
              "mul");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const int rank = in.in_range(-2, 6);
    // The extra byte is read only for rank 2, because && stops early for the others.
    const bool two_extent_constructor = rank == 2 && (in.take<std::uint8_t>() & 1u);
    std::vector<int> dims;
    for (int axis = 0; axis < rank; ++axis) {
        // Mostly small extents, sometimes any 32-bit value, negative ones included.
        const std::uint8_t kind = in.take<std::uint8_t>();
        // Kinds 224 to 255, one in eight, read a full int; the rest give 0 to 8, so 20 becomes 20
        // % 9 = 2.
        dims.push_back(kind < 224 ? kind % 9 : in.take<std::int32_t>());
    }
    // Negative ranks also get 1, which carries them past the size limit to the constructor that
    // must reject them.
    const std::int64_t expected = rank <= 0 ? 1 : expected_count(dims);

    if (rank > 0) {
        try {
            // Counting comes before the size limit, so shapes too large to build are still
            // compared.
            check(tensor::storage::checked_count(rank, dims.data()) == expected, "count");
        } catch (const std::bad_array_new_length&) {
            check(expected == refused, "a valid shape was refused by checked_count");
        }
        try {
            Tensor no_dims(rank, nullptr);
            check(false, "a null extents pointer was accepted");
        } catch (const std::runtime_error& e) {
            check(std::string(e.what()) == "Error: Null tensor, dims is invalid!", "null dims");
        }
    }
    // A shape of {70000} stops here, while a refused one, at -1, continues.
    if (expected > max_built) return 0;

    try {
        Tensor t = two_extent_constructor ? Tensor(dims[0], dims[1]) : Tensor(rank, dims.data());
        // Reaching this line means that the constructor returned, which is wrong for a negative
        // rank or a refused shape.
        check(rank >= 0 && expected != refused, "a refused shape made a tensor");
        check(t.rank == rank && t.length() == expected, "shape of the new tensor");
        check(rank == 0 ? t.dims == nullptr : std::equal(dims.begin(), dims.end(), t.dims),
              "extents of the new tensor");
        for (int p = 0; p < t.length(); ++p) check(t.data[p] == 0.0f, "fresh storage is zeroed");
        // Stopping when the bytes run out changes no value: any_float would then give 0.0, which
        // the storage already holds.
        for (int p = 0; p < t.length() && in.remaining() > 0; ++p) t.data[p] = in.any_float();

        // An empty tensor has no valid index to try.
        if (t.length() > 0 && rank > 0) check_addressing(t, in);
        check_copies(t);
        check_elementwise(t, in.any_float());
        if (t.length() <= max_rendered) check(t.to_string() == reference_text(t), "text form");
    } catch (const std::runtime_error& e) {
        // A negative rank is the only reason for a runtime_error to arrive here; the expected ones
        // from indexing are caught inside check_addressing.
        check(rank < 0 && std::string(e.what()) == "Error: Null tensor, rank is invalid!",
              "unexpected runtime_error");
    } catch (const std::bad_array_new_length&) {
        check(expected == refused, "a valid shape was refused");
    }
    return 0;
}
