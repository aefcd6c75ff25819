// The page-side half of the command bridge, injected by the shell at document
// start into the top frame of the application's own pages only.
//
// It defines `window.__TOLVEK__`, a frozen object on a non-writable,
// non-configurable property, so page code can neither replace nor wrap it:
//
//   __TOLVEK__.invoke(cmd, args?)      -> Promise of the JSON reply; rejects
//                                         with the shell's error text
//   __TOLVEK__.listen(event, callback) -> Promise of an async unlisten function;
//                                         callback(payload) for every event
//   __TOLVEK__.receive / receiveEvent   the shell's entry points for replies
//                                         and events (calling them only fools
//                                         the page itself)
//
// The bridge key lives only inside the script's closure; the functions it
// needs (postMessage, JSON, Reflect.apply) are taken before any page script
// runs.
#pragma once

#include <string>
#include <string_view>

namespace tolvek::app {

inline constexpr std::string_view script_message_handler_name = "tolvek";
inline constexpr std::string_view page_bridge_object = "__TOLVEK__";

std::string bridge_script(std::string_view key);

}  // namespace tolvek::app
