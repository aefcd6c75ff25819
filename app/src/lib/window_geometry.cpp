/*
 * Computes the main window's size and place in physical pixels and applies them through the window
 * calls. The small helpers each handle one axis or one test; the public rules combine them into
 * rectangles without touching a window. The fitting function at the end first picks a monitor,
 * then sets the minimum size, and only for a window that is not maximized measures the frame and
 * corrects the rectangle. Rectangles are outer sizes throughout, so the frame is subtracted just
 * before a size is set.
 */
#include "window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvek::app {

namespace {

constexpr double u32_max_double = 4294967295.0;

// Saturates instead of wrapping: a sum past the 32-bit range becomes the nearest limit.
std::int32_t to_i32(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t scaled(double logical, double scale) noexcept { return clamp_to_u32(std::round(logical * scale)); }

// 90 % of a side, truncated.
std::uint32_t default_cap(std::uint32_t side) noexcept {
    // A side of 1366 gives 1229.4 and so 1229.
    double cap = static_cast<double>(side) * 0.9;
    cap = std::clamp(cap, 0.0, u32_max_double);
    return static_cast<std::uint32_t>(cap);
}

// Start of a span of `size` centred in [start, start + room); the halving
// rounds down.
std::int32_t centred(std::int32_t start, std::uint32_t room, std::uint32_t size) noexcept {
    // The test keeps the unsigned subtraction from wrapping; a span larger than the room begins at
    // its start. With room 1920 and size 1280 the spare is 640 and the offset 320; a spare of 5
    // gives 2.
    const std::uint32_t spare = room > size ? room - size : 0;
    return to_i32(static_cast<std::int64_t>(start) + (spare >> 1));
}

bool holds(const WorkArea& a, const WindowRect& r) noexcept {
    // Widened to 64 bits so that adding a width or height cannot overflow. Edges that touch the
    // area's edges still count as inside.
    const std::int64_t ax = a.x, ay = a.y, rx = r.x, ry = r.y;
    return rx >= ax && ry >= ay && rx + r.width <= ax + a.width && ry + r.height <= ay + a.height;
}

// The far edges are excluded, so of two monitors side by side, 0 to 1920 and 1920 onward, x = 1920
// belongs to the second alone.
bool contains_point(const WorkArea& a, std::int64_t x, std::int64_t y) noexcept {
    return a.x <= x && x < static_cast<std::int64_t>(a.x) + a.width && a.y <= y &&
           y < static_cast<std::int64_t>(a.y) + a.height;
}

// One axis of the clamp: start at the target's start when before it, else no
// further than where the span still ends inside the target.
std::int32_t clamp_start(std::int32_t start, std::int32_t target, std::uint32_t target_size,
                         std::uint32_t size) noexcept {
    if (start < target) return target;
    // Needs size to be at most target_size, otherwise the result could lie before the target. For
    // a target at 0 of 1920 and a span of 800, the last start is 1120, so 1500 becomes 1120.
    const std::int64_t last = static_cast<std::int64_t>(target) + target_size - size;
    return to_i32(std::min<std::int64_t>(start, last));
}

}  // namespace

std::uint32_t clamp_to_u32(double value) noexcept {
    // Tested first because NaN would pass through both comparisons below, and converting it to an
    // integer is undefined.
    if (std::isnan(value)) return 0;
    value = std::max(value, 1.0);
    value = std::min(value, u32_max_double);
    return static_cast<std::uint32_t>(value);
}

PixelSize minimum_window_size(const WorkArea& area, double scale) noexcept {
    return {std::min(scaled(min_logical_width, scale), area.width),
            std::min(scaled(min_logical_height, scale), area.height)};
}

WindowRect default_window_rect(const WorkArea& area, double scale) noexcept {
    // On a 1920 x 1040 area at scale 2 the wanted 2560 x 1640 is cut to 1728 x 936 and placed 96,
    // 52 from the area's corner; at scale 1 it stays 1280 x 820, at 320, 110.
    const std::uint32_t width = std::min(scaled(default_logical_width, scale), default_cap(area.width));
    const std::uint32_t height = std::min(scaled(default_logical_height, scale), default_cap(area.height));
    return {centred(area.x, area.width, width), centred(area.y, area.height, height), width, height};
}

std::optional<WindowRect> keep_rect_on_monitor(const WindowRect& rect, std::span<const WorkArea> work_areas,
                                               const WorkArea& fallback) noexcept {
    // One area must hold the whole rectangle; a window straddling two monitors goes on to be
    // moved.
    for (const auto& area : work_areas)
        if (holds(area, rect)) return std::nullopt;
    // The centre is taken from the original size, before any shrinking, and decides which monitor
    // keeps the window.
    const std::int64_t cx = static_cast<std::int64_t>(rect.x) + rect.width / 2;
    const std::int64_t cy = static_cast<std::int64_t>(rect.y) + rect.height / 2;
    const WorkArea* target = &fallback;
    for (const auto& area : work_areas) {
        if (contains_point(area, cx, cy)) {
            target = &area;
            break;
        }
    }
    // Shrinking comes before the clamp, which relies on the span fitting the target.
    const std::uint32_t width = std::min(rect.width, target->width);
    const std::uint32_t height = std::min(rect.height, target->height);
    return WindowRect{clamp_start(rect.x, target->x, target->width, width),
                      clamp_start(rect.y, target->y, target->height, height), width, height};
}

PixelSize inner_size_for(const WindowRect& rect, PixelSize frame) noexcept {
    auto side = [](std::uint32_t outer, std::uint32_t frame_side) -> std::uint32_t {
        return outer > frame_side ? outer - frame_side : 1;
    };
    return {side(rect.width, frame.width), side(rect.height, frame.height)};
}

// A failed resize returns before the move, so the position is then left as it was.
WindowOps::Result<void> apply_window_rect(WindowOps& window, const WindowRect& rect, PixelSize frame) {
    if (auto set = window.set_inner_size(inner_size_for(rect, frame)); !set) return set;
    return window.set_outer_position({rect.x, rect.y});
}

void fit_main_window(WindowOps& window, bool first_run) {
    // All three monitor queries come before the first change, so a failure in any of them leaves
    // the window untouched.
    auto all = window.monitors();
    if (!all) return;
    auto current = window.current_monitor();
    if (!current) return;
    auto primary = window.primary_monitor();
    if (!primary) return;

    // The current monitor wins, then the primary, then the first listed; with none of them there
    // is nothing to fit to.
    std::optional<MonitorInfo> chosen = *current ? *current : *primary;
    if (!chosen && !all->empty()) chosen = all->front();
    if (!chosen) return;
    const WorkArea area = chosen->work_area;
    const double scale = chosen->scale;

    // Set before the maximized test, so a maximized window gets its minimum size too.
    if (!window.set_min_inner_size(minimum_window_size(area, scale))) return;
    auto maximized = window.is_maximized();
    if (!maximized || *maximized) return;

    auto outer = window.outer_size();
    if (!outer) return;
    auto inner = window.inner_size();
    if (!inner) return;
    // A side counts as frameless when the inner size is reported as large as the outer or larger,
    // which also avoids unsigned wrapping.
    const PixelSize frame{outer->width > inner->width ? outer->width - inner->width : 0,
                          outer->height > inner->height ? outer->height - inner->height : 0};
    auto position = window.outer_position();
    if (!position) return;
    WindowRect rect{position->x, position->y, outer->width, outer->height};

    // The check after this block works on the rectangle asked for here; the window is not measured
    // again.
    if (first_run) {
        rect = default_window_rect(area, scale);
        if (!apply_window_rect(window, rect, frame)) return;
    }

    std::vector<WorkArea> areas;
    areas.reserve(all->size());
    for (const auto& monitor : *all) areas.push_back(monitor.work_area);
    if (auto moved = keep_rect_on_monitor(rect, areas, area)) (void)apply_window_rect(window, *moved, frame);
}

}  // namespace tolvek::app
