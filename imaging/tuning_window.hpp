// A window with trackbars that a caller drives step by step: show a picture, read the
// trackbars, wait for a key. Nothing here calls back into the caller.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace imaging {

struct Trackbar {
    std::string name;
    int minimum;
    int maximum;
    int position;
};

// Makes the window `title` (sized to its picture) with `trackbars` in the order given. Refuses,
// before touching OpenCV's windows, when no window system can be reached.
void open_tuning_window(const std::string& title, const std::vector<Trackbar>& trackbars);

// Draws `picture` (8-bit gray, or 8-bit BGR) in the window, at 1:1.
void show_picture(const std::string& title, const cv::Mat& picture);

int trackbar_position(const std::string& title, const std::string& trackbar);
void set_trackbar_position(const std::string& title, const std::string& trackbar, int position);

// Runs the window system's events for up to `delay_ms` milliseconds (at least 1); the key
// pressed meanwhile, or -1.
int wait_key(int delay_ms);

// False once the user has closed the window.
bool window_open(const std::string& title);

void close_window(const std::string& title);

}  // namespace imaging
