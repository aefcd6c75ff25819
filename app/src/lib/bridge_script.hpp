// The page-side half of the command bridge, injected by the shell at document
// start into the top frame of the application's own pages only.
//
// It defines `window.__TOLVEK_BRIDGE__`, a frozen object on a non-writable,
// non-configurable property, so page code can neither replace nor wrap it:
//
//   __TOLVEK_BRIDGE__.invoke(cmd, args?)      -> Promise of the JSON reply; rejects
//                                         with the shell's error text
//   __TOLVEK_BRIDGE__.listen(event, callback) -> Promise of an async unlisten function;
//                                         callback(payload) for every event
//   __TOLVEK_BRIDGE__.receiveEvent            the shell's entry point for events
//                                         (calling it only fools the page itself)
//
// Each call is one script message whose reply (the web view's reply to that
// message) settles the call's promise: no script is evaluated per reply.
// The bridge key lives only inside the script's closure. The message text is
// written out by hand around the key, and the functions the script needs
// (postMessage, JSON, Reflect.apply, Promise and its then) are taken before
// any page script runs, so no function the page can replace ever sees the
// key.
#pragma once

#include <string>
#include <string_view>

namespace tolvek::app {

inline constexpr std::string_view script_message_handler_name = "tolvek";
inline constexpr std::string_view page_bridge_object = "__TOLVEK_BRIDGE__";

std::string bridge_script(std::string_view key);

}  // namespace tolvek::app
