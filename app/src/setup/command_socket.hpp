// Test builds only (compiled into tolvek-node-testhook, never into the
// program users get): the page's commands over a private Unix socket, so
// tests can call the real commands of the real process.
//
// The socket is created at the path in TOLVEK_TEST_COMMAND_SOCKET (nothing
// happens when it is unset), mode 0600. Each connection sends one line,
// {"command": name, "args": {...}}, and receives one line, {"ok": true,
// "value": ...} or {"ok": false, "error": text}; the call runs on the main
// thread exactly as the page's would.
#pragma once

#include "dispatcher.hpp"

namespace tolvek::app {

void start_command_socket(CommandDispatcher& dispatcher);

}  // namespace tolvek::app
