/*
 * Checks the window sizing and placement rules in two layers. The first calls the pure functions
 * with tables of work areas, scales and rectangles and compares exact pixel results. The second
 * runs fit_main_window against FakeWindow, which holds an outer rectangle in memory, logs the name
 * of each call and can refuse one of them. The order in that log matters as much as the final
 * rectangle, since the tests read from it where the function stopped.
 */
#include "window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tolvek::app;

namespace {

// ---- the pure rules ---------------------------------------------------------------------------

struct DefaultCase {
    const char* what;
    WorkArea area;
    double scale;
    WindowRect want;
    PixelSize want_min;
};

// The wanted size is 1280 x 820 times the scale, held to 90 % of the work area and centred in it.
// For 1366 x 728, 1229.4 x 655.2 becomes 1229 x 655, and the margins 68.5 and 36.5 become 68 and
// 36. The work area's origin is added last: 1968 + (1872 - 1280) / 2 = 2264. The minimum is 960 x
// 600 times the scale, capped by the whole work area rather than by 90 % of it.
TEST(WindowGeometry, DefaultRectangleAndMinimumFollowTheWorkAreaAndScale) {
    const DefaultCase cases[] = {
        {"full HD panel", {0, 0, 1920, 1050}, 1.0, {320, 115, 1280, 820}, {960, 600}},
        {"small laptop: 90 % caps, truncated; odd halves round down",
         {0, 0, 1366, 728}, 1.0, {68, 36, 1229, 655}, {960, 600}},
        {"scale 2", {0, 0, 3840, 2100}, 2.0, {640, 230, 2560, 1640}, {1920, 1200}},
        {"1024 x 740", {0, 0, 1024, 740}, 1.0, {51, 37, 921, 666}, {960, 600}},
        {"work area under the minimum", {0, 0, 800, 560}, 1.0, {40, 28, 720, 504}, {800, 560}},
        {"scale 1.5: the 90 % caps do not bite", {0, 0, 2560, 1400}, 1.5, {320, 85, 1920, 1230}, {1440, 900}},
        {"scale 1.25", {0, 0, 3000, 2000}, 1.25, {700, 487, 1600, 1025}, {1200, 750}},
        {"offset work area (panel on the left of a second monitor)",
         {1968, 32, 1872, 1048}, 1.0, {2264, 146, 1280, 820}, {960, 600}},
        {"negative origin", {-1920, 0, 1920, 1080}, 1.0, {-1600, 130, 1280, 820}, {960, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(default_window_rect(c.area, c.scale), c.want);
        EXPECT_EQ(minimum_window_size(c.area, c.scale), c.want_min);
    }
}

TEST(WindowGeometry, ClampToThirtyTwoBits) {
    // NaN is the one input that gives 0; the others land between 1 and the largest 32-bit value.
    EXPECT_EQ(clamp_to_u32(std::nan("")), 0u);
    EXPECT_EQ(clamp_to_u32(-5.0), 1u);
    EXPECT_EQ(clamp_to_u32(0.0), 1u);
    // The clamp itself truncates, so rounding has to happen before it.
    EXPECT_EQ(clamp_to_u32(1.9), 1u);
    EXPECT_EQ(clamp_to_u32(1e12), 4294967295u);
    EXPECT_EQ(clamp_to_u32(std::numeric_limits<double>::infinity()), 4294967295u);
    // Rounded half away from zero before the clamp: 960 x 129/128 = 967.5
    // exactly, 600 x 129/128 = 604.6875.
    EXPECT_EQ(minimum_window_size({0, 0, 5000, 5000}, 129.0 / 128.0), (PixelSize{968, 605}));
    // A scale that is not a number gives a zero minimum, not a huge one.
    EXPECT_EQ(minimum_window_size({0, 0, 1920, 1080}, std::nan("")), (PixelSize{0, 0}));
}

struct KeepCase {
    const char* what;
    WindowRect rect;
    std::vector<WorkArea> areas;
    // Used when the rectangle's centre lies in none of the areas.
    WorkArea fallback;
    // Empty means the rectangle already fits and the window needs no move.
    std::optional<WindowRect> want;
};

// The centre picks the area, then the size is cut to fit, then the position is clamped. {1500,
// 100, 1000, 600} has its centre at x = 2000, inside the right area, whose allowed x runs from
// 1920 to 3200 - 1000 = 2200, so x becomes 1920. Shrinking must come before the position clamp, or
// the upper limit could fall below the lower one. In the extreme case x + width exceeds 32 bits,
// so the sums need a wider type.
TEST(WindowGeometry, KeepRectOnMonitor) {
    const WorkArea left{0, 0, 1920, 1050}, right{1920, 0, 1280, 1000};
    const KeepCase cases[] = {
        {"wholly on the primary", {320, 115, 1280, 820}, {left, right}, left, std::nullopt},
        {"wholly on the secondary while the fallback is the primary",
         {2000, 100, 1000, 700}, {left, right}, left, std::nullopt},
        {"exactly the work area", {0, 0, 1920, 1050}, {left}, left, std::nullopt},
        {"straddling, centre on the right: moved into the right one",
         {1500, 100, 1000, 600}, {left, right}, left, WindowRect{1920, 100, 1000, 600}},
        {"straddling and larger than the right one: shrunk first",
         {1800, -50, 1500, 1200}, {left, right}, left, WindowRect{1920, 0, 1280, 1000}},
        {"centre on no monitor: clamped into the fallback",
         {5000, 3000, 800, 600}, {left, right}, left, WindowRect{1120, 450, 800, 600}},
        {"off the top left", {-700, -500, 1280, 820}, {left}, left, WindowRect{0, 0, 1280, 820}},
        {"empty list: always clamped and given, even unmoved",
         {10, 10, 100, 100}, {}, left, WindowRect{10, 10, 100, 100}},
        {"centre on the first area that contains it, in list order",
         {1900, 10, 100, 100}, {left, right}, left, WindowRect{1920, 10, 100, 100}},
        {"extreme coordinates do not overflow",
         {2147483000, 2147483000, 4294967295u, 4294967295u}, {left}, left, WindowRect{0, 0, 1920, 1050}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keep_rect_on_monitor(c.rect, c.areas, c.fallback), c.want);
    }
}

TEST(WindowGeometry, InnerSizeIsTheOuterMinusTheFrameAtLeastOne) {
    EXPECT_EQ(inner_size_for({0, 0, 1280, 820}, {0, 37}), (PixelSize{1280, 783}));
    // 10 - 10 gives 0 and 10 - 40 would wrap around in unsigned arithmetic; both must come out as
    // 1.
    EXPECT_EQ(inner_size_for({0, 0, 10, 10}, {10, 40}), (PixelSize{1, 1}));
}

// ---- fit_main_window against a scripted window --------------------------------------------------

class FakeWindow : public WindowOps {
public:
    std::vector<MonitorInfo> all;
    std::optional<MonitorInfo> current, primary;
    bool maximized = false;
    // Difference between outer and inner size; it must not exceed rect, because inner_size
    // subtracts it unsigned.
    PixelSize frame{0, 0};
    WindowRect rect{0, 0, 800, 600};  // outer
    PixelSize min{0, 0};
    std::string fail_on;  // the name of the call that fails
    std::vector<std::string> calls;

    template <class T>
    Result<T> answer(const char* name, T value) {
        // Logged before the failure check, so a refused call is still the last entry in the log.
        calls.emplace_back(name);
        if (fail_on == name) return std::unexpected(std::string("refused"));
        return value;
    }
    // The counterpart of answer for setters, which change the fake's state only when this
    // succeeds.
    Result<void> done(const char* name) {
        calls.emplace_back(name);
        if (fail_on == name) return std::unexpected(std::string("refused"));
        return {};
    }

    Result<std::vector<MonitorInfo>> monitors() override { return answer("monitors", all); }
    Result<std::optional<MonitorInfo>> current_monitor() override { return answer("current", current); }
    Result<std::optional<MonitorInfo>> primary_monitor() override { return answer("primary", primary); }
    Result<void> set_min_inner_size(PixelSize size) override {
        auto r = done("set_min");
        if (r) min = size;
        return r;
    }
    Result<bool> is_maximized() override { return answer("is_maximized", maximized); }
    Result<PixelSize> outer_size() override { return answer("outer_size", PixelSize{rect.width, rect.height}); }
    Result<PixelSize> inner_size() override {
        return answer("inner_size", PixelSize{rect.width - frame.width, rect.height - frame.height});
    }
    Result<PixelPoint> outer_position() override { return answer("outer_position", PixelPoint{rect.x, rect.y}); }
    Result<void> set_inner_size(PixelSize size) override {
        auto r = done("set_inner_size");
        // The comma keeps both assignments under the if, so a refused call leaves the outer size
        // whole.
        if (r) rect.width = size.width + frame.width, rect.height = size.height + frame.height;
        return r;
    }
    Result<void> set_outer_position(PixelPoint p) override {
        auto r = done("set_outer_position");
        if (r) rect.x = p.x, rect.y = p.y;
        return r;
    }
};

MonitorInfo monitor(WorkArea area, double scale = 1.0) { return {area, scale}; }

TEST(FitMainWindow, FirstRunGetsTheCentredDefaultMinusTheFrame) {
    FakeWindow w;
    w.all = {monitor({0, 0, 1920, 1050})};
    w.current = w.all[0];
    w.primary = w.all[0];
    w.frame = {0, 37};
    fit_main_window(w, true);
    EXPECT_EQ(w.min, (PixelSize{960, 600}));
    // The frame is added back by the fake: 783 + 37 = 820.
    EXPECT_EQ(w.rect, (WindowRect{320, 115, 1280, 820}));
    // The inner size set is the default minus the frame; already on the
    // monitor, so it is applied only once.
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "set_inner_size"), 1);
}

TEST(FitMainWindow, MaximizedGetsOnlyTheMinimum) {
    FakeWindow w;
    w.all = {monitor({0, 0, 2560, 1400}, 1.5)};
    w.current = w.all[0];
    w.maximized = true;
    // Far off screen, so that any attempt to correct the position would show.
    w.rect = {-3000, -3000, 100, 100};
    fit_main_window(w, true);
    EXPECT_EQ(w.min, (PixelSize{1440, 900}));
    EXPECT_EQ(w.rect, (WindowRect{-3000, -3000, 100, 100}));
}

TEST(FitMainWindow, ChoosesCurrentThenPrimaryThenFirstAndStopsWithNone) {
    const MonitorInfo a = monitor({0, 0, 1920, 1080}), b = monitor({1920, 0, 1024, 740});
    {
        FakeWindow w;  // no current: the primary
        w.all = {a, b};
        w.primary = b;
        w.rect = {5000, 5000, 1280, 820};
        fit_main_window(w, false);
        // The chosen monitor is also the fallback area. Had a been taken, the result would be
        // {640, 260, 1280, 820}, so the rectangle shows which one was used.
        EXPECT_EQ(w.rect, (WindowRect{1920, 0, 1024, 740}));
    }
    {
        FakeWindow w;  // neither: the first listed
        w.all = {b, a};
        w.rect = {5000, 5000, 1280, 820};
        fit_main_window(w, false);
        EXPECT_EQ(w.min, (PixelSize{960, 600}));
        EXPECT_EQ(w.rect, (WindowRect{1920, 0, 1024, 740}));
    }
    {
        FakeWindow w;  // no monitor at all: nothing is touched
        w.rect = {5000, 5000, 1280, 820};
        fit_main_window(w, true);
        EXPECT_EQ(w.calls, (std::vector<std::string>{"monitors", "current", "primary"}));
        EXPECT_EQ(w.rect, (WindowRect{5000, 5000, 1280, 820}));
    }
}

TEST(FitMainWindow, SavedRectangleOffScreenComesBackUnderItsCentre) {
    FakeWindow w;
    const MonitorInfo left = monitor({0, 0, 1920, 1050}), right = monitor({1920, 0, 1280, 1000});
    w.all = {left, right};
    // The current monitor is only the fallback: the centre at x = 2000 sends the window to the
    // right one.
    w.current = left;
    w.rect = {1500, 100, 1000, 600};
    fit_main_window(w, false);
    EXPECT_EQ(w.rect, (WindowRect{1920, 100, 1000, 600}));
}

TEST(FitMainWindow, AFailingCallEndsItQuietlyKeepingWhatWasApplied) {
    // The primary monitor is asked for even though a current one is set; otherwise its failure
    // would never be reached.
    const char* failing[] = {"monitors",       "current",     "primary",        "set_min",
                             "is_maximized",   "outer_size",  "inner_size",     "outer_position",
                             "set_inner_size", "set_outer_position"};
    for (const char* name : failing) {
        SCOPED_TRACE(name);
        FakeWindow w;
        w.all = {monitor({0, 0, 1920, 1050})};
        w.current = w.all[0];
        // Off screen and not the default size, so the run needs both setters.
        w.rect = {-5000, 0, 800, 600};
        w.fail_on = name;
        fit_main_window(w, true);
        // Nothing after the failing call was made.
        ASSERT_FALSE(w.calls.empty());
        EXPECT_EQ(w.calls.back(), name);
        // The size is set before the position, so a refused move leaves the new size at the old
        // place.
        if (std::string(name) == "set_outer_position") {
            // The default's size stayed applied; the move did not happen.
            EXPECT_EQ(w.rect, (WindowRect{-5000, 0, 1280, 820}));
        }
    }
}

}  // namespace
