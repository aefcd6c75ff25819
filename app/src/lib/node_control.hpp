// The app's routines that act on the node as a whole: start the agent for
// the linked machine, pause and resume it (and keep the choice in
// "desktop.json"), end a timed pause whose time has come, read the machine
// profile and the node key, and open a page of the companion web app.
//
// Every routine that can fail gives one line of English text, which callers
// show or log unchanged; where a node error code belongs to a failure it is
// already written into the text as "{message} ({code})".
//
// Locks: `set_paused` takes the settings lock first, then swaps the agent's
// pause flag and writes "desktop.json" under it, and logs only after letting
// it go, so concurrent calls (the page, the tray menu, the tray's end of a
// timed pause) leave the flag and the file in agreement. Nothing here holds
// the settings lock while it takes the agent's shared-state lock.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "gateway.hpp"
#include "profile.hpp"

namespace tolvek::app {

// The profile file "profile-node.json" in the configuration folder, or the
// `ProfileError` message.
std::expected<std::filesystem::path, std::string> machine_profile_path(const AppPlatform& platform);

// The machine profile; the empty profile (not linked) when it is missing,
// unreadable or damaged, or there is no configuration folder.
Profile load_machine_profile(const AppPlatform& platform);

// The node key from the key store named "node", created and stored when
// none is kept; or the key store's message.
std::expected<std::shared_ptr<const NodeSigningKey>, std::string> load_node_key(const AppPlatform& platform);

// `TOLVEK_GATEWAY_URL` (unset or not UTF-8 counts as absent) when not blank,
// else the profile's gateway, else the built-in default.
std::string app_gateway_url(const AppPlatform& platform, const Profile& profile);

// Starts the agent for the linked machine: the run lock is held for the
// whole run (released when the run ends, or at once on any failure), roles
// granted by the gateway are written back into the profile. Returns when
// the agent thread has started.
std::expected<void, std::string> start_node(AppState& state);

// Pauses (until the given unix ms, or until resumed) or resumes the node.
// The flag and the in-memory settings change even when "desktop.json"
// cannot be written; the failure is then returned.
std::expected<void, std::string> set_paused(AppState& state, bool paused, std::optional<u128> until = std::nullopt);

// The tray's end of a timed pause whose time has come: when, under the
// settings lock, the pause ending at `until_ms` is still the one set, it is
// ended as `set_paused` ends a pause ("Resuming" when the flag changes;
// "desktop.json" written, its failure dropped). A pause chosen since the
// end time was read (another end time, or none) is left alone. True when it
// ended the pause; the caller then logs "Pause ended · taking tasks again".
bool end_timed_pause(AppState& state, u128 until_ms);

// Opens a companion web-app page ("app", "machine", "rewards", ...) in the
// user's browser; "unknown link" for a key outside the list or a node page
// on a machine without a usable node id.
std::expected<void, std::string> open_link(const AppPlatform& platform, std::string_view page_key);

// Starts "xdg-open" with the URL as its only argument, never through a
// shell, and does not wait for it; the child is collected when it ends.
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace tolvek::app
