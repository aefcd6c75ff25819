/*
 * Holds the tray's decisions as fixed tables and functions of their arguments, so a GUI layer can
 * draw them and act on them. An agent status goes in and comes out as text, icon and enabled
 * entries; a clicked id goes in and comes out as a command, with minutes for a timed pause that
 * are then turned into an end time. Only the stop gate remembers anything between calls: the time
 * of the last click.
 */
#include "tray_model.hpp"

#include <limits>

namespace tolvek::app {

namespace {

// The ids are what the click reader parses, so the number in "pause_60" is the length in minutes
// and has to agree with its label. A nested entry names its submenu's id as parent. Resume starts
// disabled and Pause enabled, which matches the menu state while no pause is requested.
constexpr std::array<TrayMenuEntry, 13> menu{{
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
    {"hide", "Quit window · keeps running", true, TrayItemKind::Item, ""},
    {"stop", "Stop Tolvek Node…", true, TrayItemKind::Item, ""},
}};

// Text and icon are chosen together, so the two public getters cannot disagree about the same
// status.
struct Look {
    std::string_view text;
    TrayIconClass icon;
};

Look look(const AgentStatus& status) noexcept {
    switch (status.phase) {
        case AgentPhase::Stopped: return {"Tolvek Node · Stopped", TrayIconClass::Idle};
        case AgentPhase::Starting: return {"Tolvek Node · Starting", TrayIconClass::Idle};
        case AgentPhase::Running:
            // Work in progress is tested first, so a node that is busy shows as working even when
            // its last heartbeat failed.
            if (status.live.running) return {"Tolvek Node · Working", TrayIconClass::Active};
            if (status.live.heartbeat_ok) return {"Tolvek Node · Online", TrayIconClass::Active};
            return {"Tolvek Node · Offline", TrayIconClass::Error};
        case AgentPhase::Pausing: return {"Tolvek Node · Pausing", TrayIconClass::Paused};
        case AgentPhase::Paused: return {"Tolvek Node · Paused", TrayIconClass::Paused};
        case AgentPhase::PausedByOwner: return {"Tolvek Node · Paused by owner", TrayIconClass::Paused};
        case AgentPhase::NotOpen: return {"Tolvek Node · Not open yet", TrayIconClass::Idle};
        case AgentPhase::Stopping: return {"Tolvek Node · Stopping", TrayIconClass::Idle};
        case AgentPhase::Failed: return {"Tolvek Node · Stopped with an error", TrayIconClass::Error};
    }
    // Reached only by a value outside the named phases; it reads as stopped.
    return {"Tolvek Node · Stopped", TrayIconClass::Idle};
}

constexpr u128 u128_max = ~u128{0};

// An unsigned decimal with an optional leading "+", at most 128 bits.
std::optional<u128> read_minutes(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    u128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying that value * 10 + digit still fits. With a limit of 255, value
        // 25 and digit 5 pass (250 / 10 = 25), but digit 6 fails (249 / 10 = 24), so 256 is
        // refused.
        if (value > (u128_max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::span<const TrayMenuEntry> tray_menu_entries() noexcept { return menu; }

std::string_view tray_text(const AgentStatus& status) noexcept { return look(status).text; }

TrayIconClass tray_icon_class(const AgentStatus& status) noexcept { return look(status).icon; }

std::string_view tray_icon_word(TrayIconClass icon) noexcept {
    switch (icon) {
        case TrayIconClass::Idle: return "idle";
        case TrayIconClass::Active: return "active";
        case TrayIconClass::Paused: return "paused";
        case TrayIconClass::Error: return "error";
    }
    return "idle";
}

TrayMenuState tray_menu_state(const AgentStatus& status) noexcept {
    // The pause request decides, not the phase, so exactly one of Resume and Pause is enabled even
    // while the agent is still pausing.
    return {tray_text(status), status.pause_requested, !status.pause_requested};
}

TrayClick read_tray_click(std::string_view id) noexcept {
    if (id == "open") return {TrayCommand::Open, std::nullopt};
    if (id == "hide") return {TrayCommand::Hide, std::nullopt};
    if (id == "stop") return {TrayCommand::Stop, std::nullopt};
    if (id == "pause") return {TrayCommand::Pause, std::nullopt};
    if (id == "resume") return {TrayCommand::Resume, std::nullopt};
    if (id == "open_app") return {TrayCommand::OpenApp, std::nullopt};
    if (id == "diagnostics") return {TrayCommand::Diagnostics, std::nullopt};
    constexpr std::string_view timed = "pause_";
    if (id.starts_with(timed)) {
        // "pause_480" gives 480 minutes; "pause_menu" has no number after the prefix and falls
        // through to Nothing, so the submenu's own id is harmless.
        if (auto minutes = read_minutes(id.substr(timed.size()))) return {TrayCommand::Pause, minutes};
    }
    return {};
}

u128 pause_end_ms(u128 now_ms, u128 minutes) noexcept {
    constexpr u128 minute_ms = 60'000;
    // Checked by division because the product itself could wrap; the sum gets its own check below.
    // For 60 minutes from 1,000 the end is 3,601,000.
    if (minutes > u128_max / minute_ms) return u128_max;
    u128 length = minutes * minute_ms;
    return now_ms > u128_max - length ? u128_max : now_ms + length;
}

StopClickGate::Verdict StopClickGate::click(std::chrono::steady_clock::time_point now) noexcept {
    std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (now_ns == never) ++now_ns;  // keep the "no click yet" mark free
    // Each click is stored whatever the verdict, and of two simultaneous first clicks one sees the
    // mark and confirms while the other sees that click and quits.
    std::int64_t last_ns = last_ns_.exchange(now_ns, std::memory_order_acq_rel);
    if (last_ns == never) return Verdict::Confirm;
    // A clock that went backwards counts as no time at all.
    std::uint64_t elapsed_ns =
        now_ns > last_ns ? static_cast<std::uint64_t>(now_ns) - static_cast<std::uint64_t>(last_ns) : 0;
    constexpr auto window_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(stop_confirm_window).count());
    // Exactly 10 s is already too late. Clicks at 0 s, 12 s and 20 s give Confirm, Confirm and
    // Quit, since the last is measured from 12 s.
    return elapsed_ns >= window_ns ? Verdict::Confirm : Verdict::Quit;
}

}  // namespace tolvek::app
