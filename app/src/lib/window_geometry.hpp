// Where the main window goes and how large it may be, in physical pixels.
//
// The rules are pure functions over what the windowing system reports
// (monitors with their work areas and scale factors, the window's outer and
// inner sizes, its position). `fit_main_window` runs them against a
// `WindowOps`, the handful of window calls the GTK shell provides; tests
// give it a scripted one.
//
//   - minimum inner size: 960 x 600 logical times the chosen monitor's
//     scale, at most its work area;
//   - default rectangle (first run): 1280 x 820 logical times the scale,
//     each side at most 90 % of the work area, centred in it;
//   - a rectangle not wholly inside one monitor's work area is moved into
//     the work area under its centre (else the chosen monitor's), shrunk
//     first when larger.
// Nothing of the placement runs while the window is maximized.
//
// Failure: every window call may fail; `fit_main_window` then stops at that
// call, keeps what it already applied and reports nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvek::app {

// x, y: the outer top-left corner; width, height: the outer size, frame
// included.
struct WindowRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};

// The part of a monitor that panels and docks leave free.
using WorkArea = WindowRect;

struct MonitorInfo {
    WorkArea work_area;
    double scale = 1.0;
    bool operator==(const MonitorInfo&) const = default;
};

struct PixelSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct PixelPoint {
    std::int32_t x = 0, y = 0;
    bool operator==(const PixelPoint&) const = default;
};

inline constexpr double min_logical_width = 960, min_logical_height = 600;
inline constexpr double default_logical_width = 1280, default_logical_height = 820;

// A non-negative pixel count from a scaled value: at least 1, not a number
// gives 0, at most 2^32 - 1, rounded half away from zero first by the
// callers that round.
std::uint32_t clamp_to_u32(double value) noexcept;

PixelSize minimum_window_size(const WorkArea& area, double scale) noexcept;
WindowRect default_window_rect(const WorkArea& area, double scale) noexcept;
// None when some work area holds the rectangle wholly.
std::optional<WindowRect> keep_rect_on_monitor(const WindowRect& rect, std::span<const WorkArea> work_areas,
                                               const WorkArea& fallback) noexcept;
// The inner size for an outer rectangle: minus the frame, at least 1 a side.
PixelSize inner_size_for(const WindowRect& rect, PixelSize frame) noexcept;

// The window calls the rules need. Each may fail with a short text.
class WindowOps {
public:
    template <class T>
    using Result = std::expected<T, std::string>;

    virtual ~WindowOps() = default;
    virtual Result<std::vector<MonitorInfo>> monitors() = 0;
    virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
    virtual Result<std::optional<MonitorInfo>> primary_monitor() = 0;
    virtual Result<void> set_min_inner_size(PixelSize size) = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<PixelSize> outer_size() = 0;
    virtual Result<PixelSize> inner_size() = 0;
    virtual Result<PixelPoint> outer_position() = 0;
    virtual Result<void> set_inner_size(PixelSize size) = 0;
    virtual Result<void> set_outer_position(PixelPoint position) = 0;
};

// Sets the inner size for `rect` minus the frame, then the outer position.
WindowOps::Result<void> apply_window_rect(WindowOps& window, const WindowRect& rect, PixelSize frame);

// Minimum size, the default rectangle on a first run, kept on a monitor.
void fit_main_window(WindowOps& window, bool first_run);

}  // namespace tolvek::app
