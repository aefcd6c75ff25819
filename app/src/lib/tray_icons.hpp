// The four tray icons, drawn when the program is built (app/tools/icon_gen.cpp):
// the brand mark in (0, 144, 223) on a rounded square in (7, 8, 10); `Active`,
// `Paused` and `Error` add a green (74, 222, 128), amber (245, 165, 36) or red
// (240, 82, 77) dot in the lower right corner, set off from the square by a
// transparent ring.
#pragma once

#include <cstdint>
#include <span>

#include "tray_model.hpp"

namespace tolvek::app {

inline constexpr int tray_icon_size = 32;

// 32 x 32 pixels, 8-bit RGBA (not premultiplied), rows from the top: 4,096 bytes.
std::span<const std::uint8_t> tray_icon_rgba(TrayIconClass icon) noexcept;

}  // namespace tolvek::app
