// The tray without a display: the menu, the status line and icon of each
// agent phase, what each click asks for, the two-click stop, and the status
// thread's passes over a fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/fake_agent_clock.hpp"
#include "support/scratch.hpp"
#include "tray_folder.hpp"
#include "tray_icons.hpp"
#include "tray_model.hpp"
#include "tray_status.hpp"

namespace tolvek::app {
namespace {

using namespace std::chrono_literals;
using tolvek::test::FakeAgentClock;

// Wall time in milliseconds. The fake clocks start from it, and the tests write later moments as
// offsets, for example ten_o_clock + 3'600'000 for one hour on.
constexpr u128 ten_o_clock = 1'800'000'000'000;  // any wall time will do
// Flipping the bits of zero gives 2^128 - 1, the largest value the type holds. In decimal it ends
// in ...211455, which is the biggest pause id accepted in ReadsClickedIds.
constexpr u128 u128_max = ~u128{0};

// The phase and the pause request are separate inputs, so a test can build pairs such as Stopped
// with a pause requested. The heartbeat defaults to fine and the running task stays empty unless
// asked for, so a plain Running status reads as Online.
AgentStatus status_of(AgentPhase phase, bool pause_requested = false, bool task = false, bool heartbeat_ok = true) {
    AgentStatus s;
    s.phase = phase;
    s.pause_requested = pause_requested;
    s.live.heartbeat_ok = heartbeat_ok;
    if (task) s.live.running = RunningTask{"task-1", "T-CORE@1"};
    return s;
}

// Rows are compared by position, so moving an entry fails the test as surely as renaming it.
// Entries of the submenu point to it through the parent id, and the submenu itself comes before
// them in the list.
TEST(TrayModel, MenuTopToBottom) {
    struct Row {
        std::string_view id, label;
        bool enabled;
        TrayItemKind kind;
        std::string_view parent;
    };
    const std::vector<Row> want{
        {"status", "Tolvek Node", false, TrayItemKind::Item, ""},
        {"", "", false, TrayItemKind::Separator, ""},
        {"resume", "Resume", false, TrayItemKind::Item, ""},
        {"pause_menu", "Pause", true, TrayItemKind::Submenu, ""},
        {"pause_60", "1 hour", true, TrayItemKind::Item, "pause_menu"},
        {"pause_480", "8 hours", true, TrayItemKind::Item, "pause_menu"},
        {"pause", "Until I resume", true, TrayItemKind::Item, "pause_menu"},
        {"open", "Open Tolvek Node", true, TrayItemKind::Item, ""},
        {"open_app", "Open Tolvek App", true, TrayItemKind::Item, ""},
        {"diagnostics", "Diagnostics", true, TrayItemKind::Item, ""},
        {"", "", false, TrayItemKind::Separator, ""},
        {"hide", "Quit window \xC2\xB7 keeps running", true, TrayItemKind::Item, ""},
        {"stop", "Stop Tolvek Node\xE2\x80\xA6", true, TrayItemKind::Item, ""},
    };
    auto entries = tray_menu_entries();
    // A fatal check, because the loop below indexes entries with the row numbers of want and would
    // read past the end of a shorter menu.
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].id, want[i].id);
        EXPECT_EQ(entries[i].label, want[i].label);
        EXPECT_EQ(entries[i].enabled_at_start, want[i].enabled);
        EXPECT_EQ(entries[i].kind, want[i].kind);
        EXPECT_EQ(entries[i].parent, want[i].parent);
    }
}

TEST(TrayModel, TextIconAndPauseEntriesOfEachPhase) {
    struct Case {
        AgentStatus status;
        std::string_view text;
        TrayIconClass icon;
    };
    // For Running, the task is looked at first and the heartbeat second: task and failing
    // heartbeat give Working, no task and failing heartbeat give Offline. The icon classes are
    // coarser than the texts, so Working and Online share Active, and a failed agent shares Error
    // with an offline one.
    const std::vector<Case> cases{
        {status_of(AgentPhase::Stopped), "Tolvek Node \xC2\xB7 Stopped", TrayIconClass::Idle},
        {status_of(AgentPhase::Starting), "Tolvek Node \xC2\xB7 Starting", TrayIconClass::Idle},
        {status_of(AgentPhase::Running, false, true, true), "Tolvek Node \xC2\xB7 Working", TrayIconClass::Active},
        // a running task wins over a failing heartbeat
        {status_of(AgentPhase::Running, false, true, false), "Tolvek Node \xC2\xB7 Working", TrayIconClass::Active},
        {status_of(AgentPhase::Running, false, false, true), "Tolvek Node \xC2\xB7 Online", TrayIconClass::Active},
        {status_of(AgentPhase::Running, false, false, false), "Tolvek Node \xC2\xB7 Offline", TrayIconClass::Error},
        {status_of(AgentPhase::Pausing, true), "Tolvek Node \xC2\xB7 Pausing", TrayIconClass::Paused},
        {status_of(AgentPhase::Paused, true), "Tolvek Node \xC2\xB7 Paused", TrayIconClass::Paused},
        {status_of(AgentPhase::PausedByOwner), "Tolvek Node \xC2\xB7 Paused by owner", TrayIconClass::Paused},
        {status_of(AgentPhase::NotOpen), "Tolvek Node \xC2\xB7 Not open yet", TrayIconClass::Idle},
        {status_of(AgentPhase::Stopping), "Tolvek Node \xC2\xB7 Stopping", TrayIconClass::Idle},
        {status_of(AgentPhase::Failed), "Tolvek Node \xC2\xB7 Stopped with an error", TrayIconClass::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tray_text(c.status), c.text);
        EXPECT_EQ(tray_icon_class(c.status), c.icon);
        // The menu state carries the same status line as tray_text, so the two are checked against
        // one expected string.
        TrayMenuState menu = tray_menu_state(c.status);
        EXPECT_EQ(menu.status_text, c.text);
        EXPECT_EQ(menu.resume_enabled, c.status.pause_requested);
        EXPECT_EQ(menu.pause_menu_enabled, !c.status.pause_requested);
    }
    // The pause request alone decides the two pause entries, whatever the phase.
    TrayMenuState stopped_paused = tray_menu_state(status_of(AgentPhase::Stopped, true));
    // A stopped agent can still hold a pause request. Resume must then be on offer, or the owner
    // could not withdraw the request from this menu.
    EXPECT_TRUE(stopped_paused.resume_enabled);
    EXPECT_FALSE(stopped_paused.pause_menu_enabled);
}

TEST(TrayModel, ReadsClickedIds) {
    struct Case {
        std::string_view id;
        TrayClick want;
    };
    // After "pause_" comes a decimal count of minutes. One leading plus and leading zeros are
    // accepted, while a minus, spaces or trailing characters make the whole id match nothing. The
    // limit is exact: 2^128 - 1 is read, and one more yields an empty click instead of a wrapped
    // number. "pause_menu" shares the prefix but must not be taken for a pause.
    const std::vector<Case> cases{
        {"open", {TrayCommand::Open, std::nullopt}},
        {"hide", {TrayCommand::Hide, std::nullopt}},
        {"stop", {TrayCommand::Stop, std::nullopt}},
        {"pause", {TrayCommand::Pause, std::nullopt}},
        {"resume", {TrayCommand::Resume, std::nullopt}},
        {"open_app", {TrayCommand::OpenApp, std::nullopt}},
        {"diagnostics", {TrayCommand::Diagnostics, std::nullopt}},
        {"pause_60", {TrayCommand::Pause, u128{60}}},
        {"pause_480", {TrayCommand::Pause, u128{480}}},
        {"pause_+5", {TrayCommand::Pause, u128{5}}},
        {"pause_0", {TrayCommand::Pause, u128{0}}},
        {"pause_007", {TrayCommand::Pause, u128{7}}},
        {"pause_340282366920938463463374607431768211455", {TrayCommand::Pause, u128_max}},
        // matches nothing
        {"pause_340282366920938463463374607431768211456", {}},
        {"pause_", {}},
        {"pause_+", {}},
        {"pause_-", {}},
        {"pause_-5", {}},
        {"pause_++5", {}},
        {"pause_5x", {}},
        {"pause_ 5", {}},
        {"pause_5 ", {}},
        {"pause_menu", {}},
        {"status", {}},
        {"Open", {}},
        {"open ", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(read_tray_click(c.id), c.want);
    }
}

// Minutes become milliseconds and are added to the current time. Both the multiplication and the
// addition can overflow, and either way the result stays at the maximum. A wrapped sum would be a
// small number, so the pause would count as over at once.
TEST(TrayModel, PauseEndNeverWrapsIntoThePast) {
    // 60 minutes times 60'000 ms is 3'600'000 ms.
    EXPECT_EQ(pause_end_ms(ten_o_clock, 60), ten_o_clock + 3'600'000);
    EXPECT_EQ(pause_end_ms(ten_o_clock, 480), ten_o_clock + 28'800'000);
    EXPECT_EQ(pause_end_ms(ten_o_clock, 0), ten_o_clock);
    // Here the multiplication by 60'000 already overflows.
    EXPECT_EQ(pause_end_ms(ten_o_clock, u128_max), u128_max);
    // The largest count of minutes whose product still fits. The product lies less than 60'000
    // below the maximum, so adding the current time is what overflows.
    EXPECT_EQ(pause_end_ms(ten_o_clock, u128_max / 60'000), u128_max);
    // One minute adds 60'000, which passes the maximum by exactly one, so the result is held
    // there.
    EXPECT_EQ(pause_end_ms(u128_max - 59'999, 1), u128_max);
    // The neighbouring case: the sum lands exactly on the maximum without overflowing.
    EXPECT_EQ(pause_end_ms(u128_max - 60'000, 1), u128_max);
}

TEST(TrayModel, StopNeedsTwoClicksWithinTenSecondsOfTheMonotonicClock) {
    using Verdict = StopClickGate::Verdict;
    struct Step {
        std::chrono::milliseconds after_previous;
        Verdict want;
    };
    // Gaps are counted from the previous click, whatever its verdict was. The window is open at
    // its upper end: 9'999 ms still quits and 10'000 ms asks again. A Quit does not reset the
    // gate, which is why the click at the same instant after one quits too.
    const std::vector<Step> steps{
        {0ms, Verdict::Confirm},      // the first click after start always asks
        {9'900ms, Verdict::Quit},     // 9.9 s later: quits
        {10'000ms, Verdict::Confirm}, // 10 s after the last click: asks again
        {9'999ms, Verdict::Quit},
        {0ms, Verdict::Quit},         // the same instant
        {60'000ms, Verdict::Confirm},
        {10'001ms, Verdict::Confirm}, // each click restarts the 10 s
        {1ms, Verdict::Quit},
    };
    StopClickGate gate;
    // Starting well away from the clock's zero keeps the first click from looking like one that
    // closely follows time zero, and leaves room for the step back of one hour below.
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        now += steps[i].after_previous;
        EXPECT_EQ(gate.click(now), steps[i].want);
    }
    // A clock that reads earlier than the last click counts as no time.
    EXPECT_EQ(gate.click(now - 1h), Verdict::Quit);
    // A first click at the clock's very beginning still asks.
    StopClickGate fresh;
    // The gate must tell "no click yet" apart from a click at time zero. If zero itself meant
    // "none", the click one second later would ask again instead of quitting.
    EXPECT_EQ(fresh.click(std::chrono::steady_clock::time_point{}), Verdict::Confirm);
    EXPECT_EQ(fresh.click(std::chrono::steady_clock::time_point{} + 1s), Verdict::Quit);
}

TEST(TrayModel, IconsShowTheMarkAndTheStatusDot) {
    using Px = std::array<int, 4>;
    // Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. The
    // offset is therefore (y * width + x) * 4, and the subspan covers just that one pixel.
    auto at = [](TrayIconClass icon, int x, int y) {
        auto p = tray_icon_rgba(icon).subspan(static_cast<std::size_t>(y * tray_icon_size + x) * 4, 4);
        return Px{p[0], p[1], p[2], p[3]};
    };
    const Px dark{7, 8, 10, 255}, blue{0, 144, 223, 255}, clear{0, 0, 0, 0};
    struct Case {
        TrayIconClass icon;
        Px dot;   // the middle of the dot
        Px ring;  // between the dot and the square
    };
    // Idle has no dot, so both sample points show the dark square. The other classes cut a
    // transparent ring out of the square around the dot, which separates the two colours.
    const std::vector<Case> cases{
        {TrayIconClass::Idle, dark, dark},
        {TrayIconClass::Active, {74, 222, 128, 255}, clear},
        {TrayIconClass::Paused, {245, 165, 36, 255}, clear},
        {TrayIconClass::Error, {240, 82, 77, 255}, clear},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tray_icon_word(c.icon));
        // 4096 bytes at four per pixel are 1024 pixels, a 32 by 32 square.
        EXPECT_EQ(tray_icon_rgba(c.icon).size(), 4096u);
        EXPECT_EQ(at(c.icon, 0, 0), clear);   // rounded corner
        EXPECT_EQ(at(c.icon, 5, 16), dark);   // the square
        EXPECT_EQ(at(c.icon, 16, 10), blue);  // the mark's bar
        EXPECT_EQ(at(c.icon, 25, 25), c.dot);
        // Six pixels straight above the middle of the dot, which lands in the ring.
        EXPECT_EQ(at(c.icon, 25, 19), c.ring);
    }
}

// ---- the app and the surface, recorded --------------------------------------------------------

// The calls seen, in order; safe from any thread.
struct Recorder {
    // Guards the recorded calls, and in RecordingApp the state it hands out as well. It is not
    // recursive, so a method that holds it must not call record() or take().
    std::mutex mutex;
    std::vector<std::string> calls;
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Empties the list while returning it, so a test that takes after a step sees just the calls
    // made since the last take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// Stands in for the app with state the tests set by hand. The two reading methods leave no record,
// so an empty list of calls means the code under test did nothing but read.
struct RecordingApp final : TrayApp, Recorder {
    AgentStatus status;
    std::optional<u128> pause_end;
    // Set to false, this plays settings that no longer hold the pause: the attempt is still
    // recorded, but the state stays as it was.
    bool end_succeeds = true;
    // Optional. Without a clock, ended_at stays empty even when a pause is ended.
    std::shared_ptr<FakeAgentClock> clock;
    std::vector<u128> ended_at;  // wall times at which a timed pause was ended

    AgentStatus agent_status() override {
        std::lock_guard lock(mutex);
        return status;
    }
    std::optional<u128> timed_pause_end() override {
        std::lock_guard lock(mutex);
        return pause_end;
    }
    // On success the end time and the pause request are cleared and the phase becomes Running, so
    // the next agent_status() gives a new status line. With the defaults of status_of that line
    // changes from Paused to Online.
    bool end_timed_pause(u128 until_ms) override {
        // Recorded before the lock is taken, since record() locks the same mutex and would
        // otherwise block on it. This order also keeps a refused attempt in the list.
        record("end_timed_pause " + u128_to_string(until_ms));
        std::lock_guard lock(mutex);
        if (!end_succeeds) return false;
        if (clock) ended_at.push_back(clock->wall_ms());
        pause_end.reset();
        status.pause_requested = false;
        status.phase = AgentPhase::Running;
        return true;
    }
    std::expected<void, std::string> set_paused(bool paused, std::optional<u128> until_ms) override {
        // The list shows the end as an absolute wall time, or "none" for a pause without an end
        // and for a resume.
        record(std::string("set_paused ") + (paused ? "true " : "false ") +
               (until_ms ? u128_to_string(*until_ms) : "none"));
        return std::unexpected("machine profile /x: refused");  // failures are ignored
    }
    std::expected<void, std::string> open_link(std::string_view page_key) override {
        record("open_link " + std::string(page_key));
        return std::unexpected("unknown link");
    }
    void log_event(std::string_view text) override { record("log " + std::string(text)); }
    void show_main_window() override { record("show"); }
    void hide_main_window() override { record("hide"); }
    // The payload is recorded as it arrives, so the expected strings contain its JSON text: a
    // quoted word for a page, null for no data.
    bool emit_event(std::string_view event, std::string_view payload) override {
        record("emit " + std::string(event) + " " + std::string(payload));
        return false;
    }
    void quit() override { record("quit"); }
};

// Text, menu, tooltip and icon calls go into one list, so the tests pin their order as well as
// their content.
struct RecordingSurface final : TraySurface, Recorder {
    void set_status_text(std::string_view text) override { record("status " + std::string(text)); }
    void set_item_enabled(std::string_view id, bool enabled) override {
        record(std::string(id) + (enabled ? " on" : " off"));
    }
    void set_tooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
    void set_icon(TrayIconClass icon) override { record("icon " + std::string(tray_icon_word(icon))); }
};

using Calls = std::vector<std::string>;

TEST(TrayMenu, EachClickAsksTheAppForItsAction) {
    auto app = std::make_shared<RecordingApp>();
    auto clock = std::make_shared<FakeAgentClock>(ten_o_clock);
    TrayMenuHandler handler(app, clock);
    struct Step {
        std::chrono::milliseconds advance;
        std::string_view id;
        Calls want;
    };
    const std::string hour_later = u128_to_string(ten_o_clock + 3'600'000);
    // The clock stands still through the pause clicks, so their ends are plain offsets from
    // ten_o_clock. Ids that match nothing must cause no call at all. The four stop clicks fall at
    // 0, 9.9, 19.9 and 24.9 s, with gaps of 9.9, 10 and 5 s: ask, quit, ask, quit.
    const std::vector<Step> steps{
        {0ms, "open", {"show"}},
        {0ms, "hide", {"hide"}},
        {0ms, "pause_60", {"set_paused true " + hour_later}},
        {0ms, "pause_480", {"set_paused true " + u128_to_string(ten_o_clock + 28'800'000)}},
        {0ms, "pause", {"set_paused true none"}},
        {0ms, "resume", {"set_paused false none"}},
        {0ms, "open_app", {"open_link machine"}},
        {0ms, "diagnostics", {"show", "emit tolvek://navigate \"diagnostics\""}},
        {0ms, "pause_menu", {}},
        {0ms, "status", {}},
        {0ms, "pause_-1", {}},
        // stop: asks, quits 9.9 s later, asks again 10 s after that
        {0ms, "stop", {"show", "emit tolvek://confirm-stop null"}},
        {9'900ms, "stop", {"quit"}},
        {10'000ms, "stop", {"show", "emit tolvek://confirm-stop null"}},
        {5'000ms, "stop", {"quit"}},
    };
    u128 elapsed = 0;
    for (const auto& step : steps) {
        // Built before the clock moves, so a failure names the time at which the previous step
        // ran.
        SCOPED_TRACE(std::string(step.id) + " at +" + u128_to_string(elapsed) + " ms");
        clock->advance(step.advance);
        elapsed += static_cast<u128>(step.advance.count());
        handler.on_click(step.id);
        EXPECT_EQ(app->take(), step.want);
    }
}

// Two clocks set by hand: the wall clock can jump while the monotonic one
// moves on steadily.
struct HandClock final : AgentClock {
    // The two times are separate fields, so a test can move one without the other. Sleeping moves
    // this one alone.
    SteadyClock::time_point steady = SteadyClock::time_point{} + 1000h;
    u128 wall = ten_o_clock;
    SteadyClock::time_point steady_now() override { return steady; }
    u128 wall_ms() override { return wall; }
    void sleep_slice(SteadyClock::duration slice, const StopSignal*) override { steady += slice; }
};

TEST(TrayMenu, StopTimingIgnoresWallClockJumps) {
    auto app = std::make_shared<RecordingApp>();
    auto clock = std::make_shared<HandClock>();
    TrayMenuHandler handler(app, clock);
    const Calls ask{"show", "emit tolvek://confirm-stop null"};
    handler.on_click("stop");
    EXPECT_EQ(app->take(), ask);
    // 3 s pass while the wall clock is set an hour ahead: still the second click.
    clock->steady += 3s;
    // Measured on the wall clock, the gap would be over an hour and the handler would ask again.
    // Three seconds on the monotonic clock make it quit.
    clock->wall += 3'600'000;
    handler.on_click("stop");
    EXPECT_EQ(app->take(), Calls{"quit"});
    // 11 s pass while the wall clock is set back an hour: a first click again.
    clock->steady += 11s;
    // On the wall clock this click would come before the last one, which the gate counts as no
    // time passed and answers with Quit. The 11 s on the monotonic clock are past the window, so
    // it must ask.
    clock->wall -= 3'600'000;
    handler.on_click("stop");
    EXPECT_EQ(app->take(), ask);
}

TEST(TrayStatus, AppliesTextAndPauseEntriesOnlyWhenTheyChange) {
    auto app = std::make_shared<RecordingApp>();
    auto surface = std::make_shared<RecordingSurface>();
    auto clock = std::make_shared<FakeAgentClock>(ten_o_clock);
    app->status = status_of(AgentPhase::Stopped);
    // The loop is told which icon class is already on show. It matches the first status here, so
    // the first pass sends text and menu but no icon.
    TrayStatusLoop loop(app, surface, tray_icon_class(app->status), clock);

    struct Step {
        AgentStatus status;
        Calls want;
    };
    const std::string stopped = "Tolvek Node \xC2\xB7 Stopped", online = "Tolvek Node \xC2\xB7 Online",
                      working = "Tolvek Node \xC2\xB7 Working", pausing = "Tolvek Node \xC2\xB7 Pausing",
                      paused = "Tolvek Node \xC2\xB7 Paused", offline = "Tolvek Node \xC2\xB7 Offline";
    // A change of the text or of the pause request sends the same four calls in the same order:
    // status line, Resume, pause menu, tooltip. The icon follows last, and only when its class
    // differs from the one shown. Working to Pausing, for example, makes five calls, while Pausing
    // to Paused makes four.
    const std::vector<Step> steps{
        // a fresh start: the status line at once, the icon kept
        {status_of(AgentPhase::Stopped),
         {"status " + stopped, "resume off", "pause_menu on", "tooltip " + stopped}},
        {status_of(AgentPhase::Stopped), {}},
        // the pause request alone changes: the menu is set again
        {status_of(AgentPhase::Stopped, true), {"status " + stopped, "resume on", "pause_menu off", "tooltip " + stopped}},
        {status_of(AgentPhase::Stopped, false), {"status " + stopped, "resume off", "pause_menu on", "tooltip " + stopped}},
        {status_of(AgentPhase::Running, false, false, true),
         {"status " + online, "resume off", "pause_menu on", "tooltip " + online, "icon active"}},
        // same class: only the text
        {status_of(AgentPhase::Running, false, true, true),
         {"status " + working, "resume off", "pause_menu on", "tooltip " + working}},
        {status_of(AgentPhase::Running, false, true, true), {}},
        {status_of(AgentPhase::Pausing, true),
         {"status " + pausing, "resume on", "pause_menu off", "tooltip " + pausing, "icon paused"}},
        {status_of(AgentPhase::Paused, true), {"status " + paused, "resume on", "pause_menu off", "tooltip " + paused}},
        {status_of(AgentPhase::Running, false, false, false),
         {"status " + offline, "resume off", "pause_menu on", "tooltip " + offline, "icon error"}},
        {status_of(AgentPhase::Stopped), {"status " + stopped, "resume off", "pause_menu on", "tooltip " + stopped, "icon idle"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        app->status = steps[i].status;
        loop.pass();
        EXPECT_EQ(surface->take(), steps[i].want);
        // The loop's own idea of the icon must follow the status even in passes that send no icon
        // call, since the next comparison starts from it.
        EXPECT_EQ(loop.icon_shown(), tray_icon_class(steps[i].status));
    }
    EXPECT_EQ(app->take(), Calls{});  // nothing but reads
}

TEST(TrayStatus, IconChosenAtCreationIsNotSetAgain) {
    auto app = std::make_shared<RecordingApp>();
    auto surface = std::make_shared<RecordingSurface>();
    auto clock = std::make_shared<FakeAgentClock>(ten_o_clock);
    app->status = status_of(AgentPhase::Failed);
    // Error is already the class for Failed, so the pass below must leave the icon alone while
    // still filling in the text.
    TrayStatusLoop loop(app, surface, TrayIconClass::Error, clock);
    loop.pass();
    const std::string failed = "Tolvek Node \xC2\xB7 Stopped with an error";
    EXPECT_EQ(surface->take(), (Calls{"status " + failed, "resume off", "pause_menu on", "tooltip " + failed}));
}

TEST(TrayStatus, EndsATimedPauseWithinASecondOfItsEnd) {
    // "1 hour" chosen at 10:00 (the end half a second past a tick): the
    // thread's loop, walked over the fake clock, ends it at 11:00 plus at
    // most one second and turns the menu back.
    auto app = std::make_shared<RecordingApp>();
    auto surface = std::make_shared<RecordingSurface>();
    auto clock = std::make_shared<FakeAgentClock>(ten_o_clock);
    app->clock = clock;
    // The loop passes at whole seconds from the start. The pass at 3'600'000 ms comes 500 ms too
    // early, so the one at 3'601'000 ms ends the pause, 500 ms after its end and inside the one
    // second allowed.
    const u128 end = ten_o_clock + 3'600'000 + 500;
    app->pause_end = end;
    app->status = status_of(AgentPhase::Paused, true);
    TrayStatusLoop loop(app, surface, TrayIconClass::Paused, clock);

    StopSignal stop;
    // The hook runs as the loop sleeps and stops it after two hours of fake time. That is about an
    // hour past the end of the pause, long enough to show that it is ended once and not again.
    clock->on_sleep([&](SteadyClock::duration elapsed) {
        if (elapsed >= 2h) stop.set();
    });
    // Runs on the test's own thread and returns once the stop is set, so the hook above must be in
    // place first.
    loop.run(stop);

    ASSERT_EQ(app->ended_at.size(), 1u);
    EXPECT_GE(app->ended_at[0], end);
    EXPECT_LE(app->ended_at[0], end + 1'000);
    // The log line follows a successful end. The recorded call carries the planned end, not the
    // later time of the pass that noticed it.
    EXPECT_EQ(app->take(), (Calls{"end_timed_pause " + u128_to_string(end), "log Pause ended \xC2\xB7 taking tasks again"}));
    const std::string online = "Tolvek Node \xC2\xB7 Online", paused = "Tolvek Node \xC2\xB7 Paused";
    // Two hours of passes leave just two updates: the first pass, and the change once the pause
    // has ended.
    EXPECT_EQ(surface->take(), (Calls{"status " + paused, "resume on", "pause_menu off", "tooltip " + paused,
                                      "status " + online, "resume off", "pause_menu on", "tooltip " + online,
                                      "icon active"}));
    // One tick a second, every sleep told to wake on the stop.
    for (auto slice : clock->slices()) EXPECT_EQ(slice, SteadyClock::duration(1s));
}

TEST(TrayStatus, LeavesAPauseAloneThatHasNoEndOrChangedMeanwhile) {
    auto app = std::make_shared<RecordingApp>();
    auto surface = std::make_shared<RecordingSurface>();
    auto clock = std::make_shared<FakeAgentClock>(ten_o_clock);
    app->status = status_of(AgentPhase::Paused, true);
    TrayStatusLoop loop(app, surface, TrayIconClass::Paused, clock);

    // "Until I resume": no end time, never ended however long it runs.
    clock->advance(24h * 400);
    // More than a year has gone by on the fake clock, yet without an end time the loop must not
    // even try to end the pause.
    loop.pass();
    EXPECT_EQ(app->take(), Calls{});

    // An end still in the future: not ended.
    app->pause_end = clock->wall_ms() + 1;
    // The end is one millisecond ahead of the clock.
    loop.pass();
    EXPECT_EQ(app->take(), Calls{});

    // Reached, but the settings no longer hold that pause when it is
    // ended: nothing is logged.
    clock->advance(1ms);
    app->end_succeeds = false;
    // The clock now equals the end exactly, which already counts as reached. The loop tries to end
    // the pause, is refused and must not log that tasks are taken again.
    loop.pass();
    EXPECT_EQ(app->take(), Calls{"end_timed_pause " + u128_to_string(clock->wall_ms())});

    // An end already past at start-up is ended in the first pass.
    auto fresh = std::make_shared<RecordingApp>();
    // One millisecond after the clock's epoch, long past for a clock that started at ten_o_clock.
    fresh->pause_end = 1;
    fresh->status = status_of(AgentPhase::Stopped, true);
    TrayStatusLoop first(fresh, surface, TrayIconClass::Idle, clock);
    first.pass();
    EXPECT_EQ(fresh->take(), (Calls{"end_timed_pause 1", "log Pause ended \xC2\xB7 taking tasks again"}));
}

TEST(TrayStatus, ThreadPassesAtOnceAndEndsOnStop) {
    auto app = std::make_shared<RecordingApp>();
    auto surface = std::make_shared<RecordingSurface>();
    app->status = status_of(AgentPhase::Stopped);
    // The system clock: the first pass must not wait for the first tick.
    auto loop = std::make_shared<TrayStatusLoop>(app, surface, TrayIconClass::Idle, system_agent_clock());
    auto stop = std::make_shared<StopSignal>();
    auto thread = start_tray_status_thread(loop, stop);
    ASSERT_TRUE(thread.has_value()) << thread.error();
    // Real threads and real time are used here, so the wait has a limit and a thread that never
    // passes fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        {
            // Held just for the look at the list, and released before the sleep so that the status
            // thread can record. The calls are read in place, not taken, because the first one is
            // checked after the join.
            std::lock_guard lock(surface->mutex);
            seen = !surface->calls.empty();
        }
        if (!seen) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen);
    // The stop has to be set before the join, since the thread keeps passing until it sees it.
    stop->set();
    thread->join();
    EXPECT_EQ(surface->take().front(), "status Tolvek Node \xC2\xB7 Stopped");
}

TEST(TrayFolder, MadePrivateAfterSweepingWhatEndedProcessesLeft) {
    tolvek::test::ScratchDir base;
    namespace fs = std::filesystem;
    // The numbers need not belong to real processes, because the alive function below decides
    // which of them run.
    const pid_t gone = 4'000'000, live = 4'000'001;
    auto alive = [&](pid_t pid) { return pid == live || pid == getpid(); };
    // The target of the link placed among the kept names. Its file shows whether the sweep
    // followed the link and removed things outside the base.
    tolvek::test::ScratchDir elsewhere;
    tolvek::test::write_file(elsewhere / "keep", "x");
    // A name is swept only if it has the exact prefix, a positive whole number and a dash, belongs
    // to a process that has ended, and is a real folder. Each entry here breaks one of these
    // conditions: no number, 12x, 0, or "trays" for the prefix, for instance.
    const std::vector<std::string> kept{
        "tolvek-tray-" + std::to_string(live) + "-aaaaaa",          // its process runs
        "tolvek-tray-" + std::to_string(getpid()) + "-bbbbbb",      // ours
        "tolvek-tray-" + std::to_string(gone) + "-link",            // a link, not a folder
        "tolvek-tray-" + std::to_string(gone) + "-file",            // a file
        "tolvek-tray--cccccc", "tolvek-tray-12x-dddddd", "tolvek-tray-0-eeeeee", "tolvek-tray-",
        "tolvek-trays-" + std::to_string(gone) + "-ffffff",
    };
    for (const auto& name : kept) {
        if (name.ends_with("-link")) fs::create_directory_symlink(elsewhere.path(), base / name);
        else if (name.ends_with("-file")) tolvek::test::write_file(base / name, "x");
        else fs::create_directory(base / name);
    }
    // The one entry that meets every condition. It holds a file and a subfolder, so the sweep has
    // to remove it with its contents.
    const std::string left_behind = "tolvek-tray-" + std::to_string(gone) + "-gggggg";
    fs::create_directories(base / left_behind / "inner");
    tolvek::test::write_file(base / left_behind / "tolvek-node-idle.png", "png");

    auto folder = make_tray_folder(base.path(), alive);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(folder->parent_path(), base.path());
    // The name carries the maker's process id, which is what lets a later sweep tell whether the
    // folder is still in use.
    EXPECT_TRUE(folder->filename().native().starts_with("tolvek-tray-" + std::to_string(getpid()) + "-"));
    struct stat st {};
    // lstat does not follow links, so the directory check below would fail if the path were a link
    // to a folder.
    ASSERT_EQ(lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700: access for
    // the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / left_behind)));
    // symlink_status looks at the link itself, so the kept link is checked for its own presence
    // and not for that of its target.
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(base / name))) << name;
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));

    // A base that cannot take it: the reason.
    auto refused = make_tray_folder(base / "missing");
    // Making the folder fails because its parent does not exist, and the error must come back as
    // text instead of an exception.
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("cannot make the tray icon folder in"), std::string::npos) << refused.error();

    // The base: a runtime folder of this user, else the temporary folder.
    EXPECT_EQ(tray_folder_base(base.path().c_str()), base.path());
    // A relative path is turned down, as it would depend on the working directory. A missing
    // folder and a null pointer lead to the fallback in the same way.
    EXPECT_NE(tray_folder_base("relative/runtime"), fs::path("relative/runtime"));
    EXPECT_NE(tray_folder_base((base / "missing").c_str()), base / "missing");
    EXPECT_NE(tray_folder_base(nullptr), fs::path());
}

}  // namespace
}  // namespace tolvek::app
