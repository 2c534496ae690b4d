// The worked examples of tests/worked_examples.txt (the file says its format), which the Python
// tests read too.
#pragma once

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace worked_examples {

struct Matrix {
    int rows = 0, cols = 0;
    std::vector<float> values;  // row-major
};

struct Example {
    std::string name, stage;
    std::vector<float> arguments;
    Matrix input, expected;
};

// How a test framework names an example in its reports.
inline void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

// The constructor splits the whole file into words, then examples() and matrix() consume those
// lines through the shared cursor at_, which only moves forward. Any malformed line ends the
// reading with a runtime_error or an exception from std::stoi.
class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {
        std::ifstream file(path);
        if (!file) throw std::runtime_error("cannot read " + path);
        for (std::string line; std::getline(file, line);) {
            // Without a '#', find returns npos and substr keeps the whole line; "1 2 # note"
            // leaves the words 1 and 2.
            std::istringstream words(line.substr(0, line.find('#')));
            std::vector<std::string> kept;
            for (std::string word; words >> word;) kept.push_back(word);
            // Blank and comment-only lines are dropped here, so the parser never meets an empty
            // line and head[0] always exists.
            if (!kept.empty()) lines_.push_back(kept);
        }
    }

    // Works once per Reader: the cursor stays at the end, so a second call returns an empty list.
    std::vector<Example> examples() {
        std::vector<Example> all;
        while (at_ < lines_.size()) {
            const std::vector<std::string>& head = lines_[at_++];
            if (head.size() < 3 || head[0] != "example") fail(head);
            Example example{head[1], head[2], {}, {}, {}};
            for (std::size_t k = 3; k < head.size(); ++k) example.arguments.push_back(number(head[k]));
            // The order of these two calls fixes the order in the file, because each one reads
            // from where the last stopped.
            example.input = matrix("input");
            example.expected = matrix("expected");
            all.push_back(example);
        }
        return all;
    }

private:
    // Reads a heading and its rows: "input 2 3" must be followed by two lines of three numbers
    // each. With zero rows or columns the cursor stops right after the heading.
    Matrix matrix(const char* keyword) {
        if (at_ >= lines_.size()) throw std::runtime_error(path_ + ": the file ends before " + keyword);
        const std::vector<std::string>& head = lines_[at_++];
        if (head.size() != 3 || head[0] != keyword) fail(head);
        Matrix m{std::stoi(head[1]), std::stoi(head[2]), {}};
        const int written = m.cols ? m.rows : 0;  // a matrix without columns has no lines
        for (int r = 0; r < written; ++r) {
            // The bounds test comes first, as lines_[at_] is invalid at the end of the file. The
            // error quotes the heading, since the row itself may not exist.
            if (at_ >= lines_.size() || lines_[at_].size() != static_cast<std::size_t>(m.cols)) fail(head);
            for (const std::string& word : lines_[at_++]) m.values.push_back(number(word));
        }
        return m;
    }

    // The whole word must be used up: "1.5x" stops at the x and throws. The words nan and inf are
    // accepted by strtof.
    float number(const std::string& word) const {
        char* end = nullptr;
        const float value = std::strtof(word.c_str(), &end);
        if (end != word.c_str() + word.size()) throw std::runtime_error(path_ + ": not a number: " + word);
        return value;
    }

    // Being noreturn, it lets callers index the line straight after their check.
    [[noreturn]] void fail(const std::vector<std::string>& line) const {
        std::string text;
        for (const std::string& word : line) text += " " + word;
        throw std::runtime_error(path_ + ": unexpected line:" + text);
    }

    std::string path_;
    std::vector<std::vector<std::string>> lines_;
    std::size_t at_ = 0;
};

// The default path is a macro that must be defined before this header is included, or it does not
// compile.
inline std::vector<Example> load(const std::string& path = QUORVALE_WORKED_EXAMPLES) {
    return Reader(path).examples();
}

}  // namespace worked_examples
