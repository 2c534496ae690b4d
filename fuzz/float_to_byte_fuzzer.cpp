// Fuzzes the float-to-byte rule of tensor2mat and the matrix-to-tensor conversion, including
// matrices that are views into larger ones (rows that are not contiguous).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "fuzz_input.hpp"
#include "imaging/image_bridge.hpp"

using Tensor = tensor::Tensor<float>;

namespace {

using fuzz::check;

// Truncation toward zero, then the low 8 bits; NaN and truncations outside 32 bits give 0.
std::uint8_t reference_byte(float value) {
    // Must come first: both range comparisons below are false for NaN, which would then reach the
    // integer conversion, where its result is undefined.
    if (std::isnan(value)) return 0;
    // Widened to double because float cannot hold 2147483647; it would round up to 2147483648 and
    // let that value through the upper bound.
    const double truncated = std::trunc(static_cast<double>(value));
    if (truncated < -2147483648.0 || truncated > 2147483647.0) return 0;
    // Goes through a 64-bit integer because converting a negative floating-point value straight to
    // an unsigned byte is undefined. 300.7 becomes 300 and then 44; -1.5 becomes -1 and then 255.
    return static_cast<std::uint8_t>(static_cast<std::int64_t>(truncated) & 0xFF);
}

void check_tensor2mat(fuzz::Input& in) {
    const int rows = in.in_range(1, 16), cols = in.in_range(1, 16);
    Tensor image(rows, cols);
    for (int p = 0; p < image.length(); ++p) image.data[p] = in.any_float();
    const cv::Mat shown = imaging::tensor2mat(image);
    check(shown.type() == CV_8UC1 && shown.rows == rows && shown.cols == cols, "tensor2mat shape");
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            check(shown.at<std::uint8_t>(r, c) == reference_byte(image.data[r * cols + c]),
                  "tensor2mat byte");
}

void check_mat2tensor(fuzz::Input& in) {
    const int rows = in.in_range(1, 16), cols = in.in_range(1, 16);
    // Offsets of the view inside the larger matrix; 0 for both puts it in the top left corner.
    const int top = in.in_range(0, 3), left = in.in_range(0, 3);
    const int types[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1};
    const int type = types[in.in_range(0, 3)];
    // The extra column keeps the parent wider than the view even when `left` is 0, so the view's
    // rows are never contiguous.
    cv::Mat whole(rows + top + 1, cols + left + 1, type);
    // The upper bound is exclusive, so byte matrices get levels 0 to 255.
    cv::randu(whole, cv::Scalar::all(0), cv::Scalar::all(256));
    // Rect takes x and y before width and height, hence columns before rows.
    const cv::Mat view = whole(cv::Rect(left, top, cols, rows));
    try {
        const Tensor image = imaging::mat2tensor(view);
        check(type == CV_8UC1, "mat2tensor accepted another type");
        check(image.rank == 2 && image.dims[0] == rows && image.dims[1] == cols, "mat2tensor shape");
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                check(image.data[r * cols + c] == view.at<std::uint8_t>(r, c), "mat2tensor value");
    } catch (const std::runtime_error& e) {
        // A refusal is right only for the three other types and only with this exact message; an
        // 8-bit gray view that throws fails the check.
        check(type != CV_8UC1 && std::string(e.what()) == "mat2tensor: unsupported image format",
              "mat2tensor refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::theRNG().state = 1;  // the views' pixels are the same on every run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // Taken ahead of everything else, so the first byte of an input selects the matrix checks; the
    // single-value check below runs for every input.
    const std::uint8_t mode = in.take<std::uint8_t>();
    const float value = in.any_float();
    check(imaging::float_to_byte(value) == reference_byte(value), "float_to_byte");
    // The two bits are independent. With both set, check_mat2tensor draws from whatever input
    // check_tensor2mat has left.
    if (mode & 1u) check_tensor2mat(in);
    if (mode & 2u) check_mat2tensor(in);
    return 0;
}
