// The default window icon, generated when the program is built
// (app/tools/icon_gen.cpp): a rounded square in #07080A with a #0090DF rim,
// the brand mark in #0090DF in the middle and transparent corners.
#pragma once

#include <cstdint>
#include <span>

namespace tolvek::app {

inline constexpr int window_icon_size = 256;

// 256 x 256 pixels, 8-bit RGBA (not premultiplied), rows from the top.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace tolvek::app
