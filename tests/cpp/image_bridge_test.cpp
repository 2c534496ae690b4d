// The OpenCV bridge: the float-to-byte rule, matrix and tensor conversions, file reading and
// the window-system probe that guards show_tensor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "imaging/gray_rule.hpp"
#include "imaging/image_bridge.hpp"
#include "imaging/tuning_window.hpp"
#include "imaging/window_system.hpp"

using tensor::Tensor;
using namespace std::string_literals;

namespace {

// Passes only for a std::runtime_error with exactly this text. Another exception type leaves the
// helper and fails the whole test, whereas FAIL() returns from the helper alone and lets the
// caller go on.
void expect_message(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        FAIL() << "expected an exception with " << message;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

Tensor<float> from_rows(const std::vector<std::vector<float>>& rows) {
    // The width comes from the first row, so there must be at least one row and none may be longer
    // than the first.
    Tensor<float> t(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            t(static_cast<int>(r), static_cast<int>(c)) = rows[r][c];
    return t;
}

struct ByteCase {
    float value;
    int byte;
};

class FloatToByte : public testing::TestWithParam<ByteCase> {};

// Truncation comes first, so 255.9 gives 255 and -0.5 gives 0. The low eight bits then wrap: 300 -
// 256 = 44, -1 is all ones and gives 255, and 16777470 = 65536 * 256 + 254 gives 254.
TEST_P(FloatToByte, TruncatesTowardZeroThenKeepsTheLowEightBits) {
    EXPECT_EQ(imaging::float_to_byte(GetParam().value), GetParam().byte) << GetParam().value;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// 2147483520 is 2^31 - 128, the largest float below 2^31, so its low byte is 128; its negative is
// 0x80000080 in two's complement and ends in the same byte. Infinities and NaN have no integer
// value and are expected to give 0.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatToByte,
    testing::Values(ByteCase{0.0f, 0}, ByteCase{0.7f, 0}, ByteCase{-0.5f, 0},
                    ByteCase{50.7f, 50}, ByteCase{255.0f, 255}, ByteCase{255.9f, 255},
                    ByteCase{256.0f, 0}, ByteCase{300.0f, 44}, ByteCase{-1.0f, 255},
                    ByteCase{-255.0f, 1}, ByteCase{-256.5f, 0}, ByteCase{16777470.0f, 254},
                    // The largest floats whose truncation stays within 32 bits, and past them.
                    ByteCase{2147483520.0f, 128}, ByteCase{-2147483520.0f, 128},
                    ByteCase{-2147483648.0f, 0}, ByteCase{2147483648.0f, 0},
                    ByteCase{-2147483904.0f, 0}, ByteCase{3.0e9f, 0}, ByteCase{kInf, 0},
                    ByteCase{-kInf, 0},
                    ByteCase{std::numeric_limits<float>::quiet_NaN(), 0}));

TEST(GrayRule, TheProductOfAByteSumIsTheDivisionsFloat) {
    // Runs through all sums up to 255000 and asks for equal floats, not near ones, so a single
    // result rounded the other way fails the test.
    for (std::uint32_t sum = 0; sum <= 255 * 1000; ++sum)
        ASSERT_EQ(imaging::gray_of_byte_sum(sum), static_cast<float>(static_cast<double>(sum) / 1000.0)) << sum;
}

TEST(Mat2Tensor, FollowsTheRowStepOfAMatrixWithPaddedRows) {
    cv::Mat whole(4, 6, CV_8UC1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            whole.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(r * 6 + c);
    const cv::Mat view = whole(cv::Rect(1, 1, 3, 2));  // 3 wide, 2 high, rows 6 bytes apart
    // Keeps the test meaningful: with continuous rows, a conversion that ignored the row step
    // would pass too.
    ASSERT_FALSE(view.isContinuous());

    const Tensor<float> t = imaging::mat2tensor(view);
    ASSERT_EQ(t.rank, 2);
    EXPECT_EQ(t.dims[0], 2);
    EXPECT_EQ(t.dims[1], 3);
    // Row 1 of the whole matrix holds 6 to 11, and columns 1 to 3 of it are 7, 8, 9; one row
    // further they are 13, 14, 15. Reading straight on after 9 would give 10 instead.
    const std::vector<float> expected = {7, 8, 9, 13, 14, 15};
    EXPECT_EQ(std::vector<float>(t.data, t.data + 6), expected);
}

TEST(Mat2Tensor, RefusesEmptyMatricesBeforeOtherTypes) {
    expect_message([] { imaging::mat2tensor(cv::Mat()); }, "mat2tensor: empty Mat");
    // This matrix is both empty and of an unsupported type, so the message shows which check comes
    // first.
    expect_message([] { imaging::mat2tensor(cv::Mat(0, 3, CV_32FC1)); }, "mat2tensor: empty Mat");
    for (int type : {CV_8UC3, CV_8SC1, CV_16UC1, CV_32FC1})
        expect_message([type] { imaging::mat2tensor(cv::Mat(2, 2, type, cv::Scalar::all(0))); },
                       "mat2tensor: unsupported image format");
}

TEST(Tensor2Mat, WritesEveryPixelByTheByteRule) {
    // The second row holds values outside 0 to 255, which must wrap and not be clamped: 256 gives
    // 0, -1 gives 255 and 300 gives 44.
    const cv::Mat m =
        imaging::tensor2mat(from_rows({{0.0f, 50.7f, 255.0f}, {256.0f, -1.0f, 300.0f}}));
    ASSERT_EQ(m.type(), CV_8UC1);
    ASSERT_EQ(m.rows, 2);
    ASSERT_EQ(m.cols, 3);
    const std::vector<int> expected = {0, 50, 255, 0, 255, 44};
    std::vector<int> shown;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) shown.push_back(m.at<std::uint8_t>(r, c));
    EXPECT_EQ(shown, expected);
}

TEST(Tensor2Mat, RoundTripsEveryGrayLevel) {
    cv::Mat levels(8, 32, CV_8UC1);
    // 8 * 32 = 256 pixels hold each level once. Filling them through one running index relies on
    // the rows of a newly made cv::Mat lying back to back.
    for (int p = 0; p < 256; ++p) levels.data[p] = static_cast<std::uint8_t>(p);
    const cv::Mat back = imaging::tensor2mat(imaging::mat2tensor(levels));
    // The comparison yields a mask that is nonzero where pixels differ, so a count of 0 means both
    // matrices are equal.
    EXPECT_EQ(cv::countNonZero(back != levels), 0);
}

TEST(Tensor2Mat, RefusesRanksOtherThanTwo) {
    const int extents[] = {2, 3, 4};
    // Each tensor reads only its first `rank` extents, and rank 0 reads none, so one array serves
    // all three.
    for (int rank : {0, 1, 3})
        expect_message([&] { imaging::tensor2mat(Tensor<float>(rank, extents)); },
                       "tensor2mat: unsupported image format");
}

class ReadGray : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the directory's final name over the X's, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/image_bridge_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files that write() recorded have to go
        // first.
        for (const std::string& file : files_) std::remove(file.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a caller gets the path.
        std::ofstream(path, std::ios::binary) << bytes;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(ReadGray, ReadsAGrayFile) {
    // The s suffix keeps the pixel \x00 and what follows it; as a plain C string the contents
    // would end there.
    const std::string path = write("small.pgm", "P5\n3 2\n255\n\x00\x80\xff\x0a\x14\x1e"s);
    const cv::Mat m = imaging::read_gray(path);
    ASSERT_EQ(m.type(), CV_8UC1);
    const Tensor<float> t = imaging::mat2tensor(m);
    const std::vector<float> expected = {0, 128, 255, 10, 20, 30};
    EXPECT_EQ(std::vector<float>(t.data, t.data + 6), expected);
}

TEST_F(ReadGray, UnreadableFilesGiveNoImageData) {
    // In order: a missing file, a directory, a file of no bytes, plain text, and a PGM whose
    // header promises 30 * 20 = 600 pixels but is followed by two.
    const std::vector<std::string> paths = {dir_ + "/missing.png", dir_, write("empty.png", ""),
                                            write("text.png", "not an image\n"),
                                            write("short.pgm", "P5\n30 20\n255\n\x01\x02"s)};
    for (const std::string& path : paths)
        expect_message([&] { imaging::read_gray(path); }, "read_gray: No image data");
}

// Sets environment variables for one test and puts the old values back afterwards.
class Environment {
public:
    explicit Environment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied before assign() runs, since changing the environment may
            // invalidate the pointer from getenv. A variable that was not set is saved as nullopt,
            // which differs from one set to an empty string.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            assign(name, value);
        }
    }
    ~Environment() {
        // Runs also when a failed ASSERT leaves the test early. Values go back in the order they
        // were saved, so a name may be listed only once: a second entry would have saved the
        // test's own value and would restore that last.
        for (auto& [name, value] : saved_) assign(name, value);
    }

private:
    static void assign(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ProbeCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::optional<std::string> platform, display, wayland;
    bool reachable;
};

class WindowSystemProbe : public testing::TestWithParam<ProbeCase> {};

// An X display number with no server behind it, and a Wayland socket that does not exist.
const std::string kNowhere = ":59999";
// An absolute path names the socket by itself, so this case does not depend on XDG_RUNTIME_DIR.
const std::string kNoSocket = "/nonexistent/wayland-0";

TEST_P(WindowSystemProbe, ReachesOnlyWhatQtCouldStartOn) {
    const ProbeCase& c = GetParam();
    // XDG_RUNTIME_DIR is unset in each case, so a relative WAYLAND_DISPLAY has no directory to be
    // looked up in, whatever session the tests run in.
    Environment env({{"QT_QPA_PLATFORM", c.platform},
                     {"DISPLAY", c.display},
                     {"WAYLAND_DISPLAY", c.wayland},
                     {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(imaging::window_system_reachable(), c.reachable);
}

// QT_QPA_PLATFORM may list several platforms separated by semicolons, each with options after a
// colon. offscreen and minimal need no display and so count as reachable even beside a dead one;
// for the list xcb;offscreen the second entry is enough. A list with only empty entries offers
// nothing to start on.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowSystemProbe,
    testing::Values(
        ProbeCase{"nothing", std::nullopt, std::nullopt, std::nullopt, false},
        ProbeCase{"x_nowhere", std::nullopt, kNowhere, std::nullopt, false},
        ProbeCase{"wayland_nowhere", std::nullopt, std::nullopt, kNoSocket, false},
        ProbeCase{"relative_wayland_without_runtime_dir", std::nullopt, std::nullopt,
                  std::string("wayland-0"), false},
        ProbeCase{"xcb_chosen_without_display", std::string("xcb"), std::nullopt, std::nullopt,
                  false},
        ProbeCase{"xcb_with_options_nowhere", std::string("xcb:nograb"), kNowhere, std::nullopt,
                  false},
        ProbeCase{"wayland_chosen_nowhere", std::string("wayland-egl"), std::nullopt, kNoSocket,
                  false},
        ProbeCase{"empty_list_entries", std::string(";"), std::nullopt, std::nullopt, false},
        ProbeCase{"offscreen", std::string("offscreen"), std::nullopt, std::nullopt, true},
        ProbeCase{"minimal_with_options", std::string("minimal:enable_fonts"), kNowhere,
                  std::nullopt, true},
        ProbeCase{"fallback_after_xcb", std::string("xcb;offscreen"), kNowhere, std::nullopt,
                  true}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(ShowTensor, RefusesBeforeTouchingTheWindowSystemWhenNoneIsReachable) {
    Environment env({{"QT_QPA_PLATFORM", std::nullopt},
                     {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt}});
    const int extents[] = {2, 2, 2};
    // Even a tensor that the window could never show is refused for the display first.
    for (int rank : {2, 3}) {
        try {
            imaging::show_tensor(Tensor<float>(rank, extents), "Plexwright", 0);
            FAIL() << "show_tensor returned without a window system";
        } catch (const std::runtime_error& error) {
            // rfind with position 0 can match only at the start, so this checks the prefix and
            // leaves the rest of the message open.
            EXPECT_EQ(std::string(error.what()).rfind("show_tensor: ", 0), 0u) << error.what();
        }
    }
}

TEST(TuningWindow, RefusesBeforeTouchingTheWindowSystemWhenNoneIsReachable) {
    Environment env({{"QT_QPA_PLATFORM", std::nullopt},
                     {"DISPLAY", std::string(kNowhere)},
                     {"WAYLAND_DISPLAY", std::nullopt}});
    try {
        imaging::open_tuning_window("tune", {{"low", 0, 255, 10}});
        FAIL() << "open_tuning_window returned without a window system";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        // Compares with the shared message while env still holds the test's variables. The next
        // check spells out the beginning, so a wrong text from the shared function would show as
        // well.
        EXPECT_EQ(message, imaging::window_system_unreachable("tuning_window"));
        EXPECT_EQ(message.rfind("tuning_window: cannot reach a window system (", 0), 0u);
    }
}

}  // namespace
