// What the programs that drive the real web view need (smoke test and
// benchmark): a private X server, a private D-Bus session, the GTK main loop
// run until a condition holds (with a deadline, never a fixed sleep), and
// JavaScript run in the page with its result as JSON.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>
#include <webkit2/webkit2.h>

namespace tolvek::app::testing {

// An Xvfb server on a display it picks itself; DISPLAY points at it while
// the object lives.
class PrivateDisplay {
public:
    // `screen`: Xvfb's "WIDTHxHEIGHTxDEPTH" of screen 0.
    static std::unique_ptr<PrivateDisplay> start(std::string& error, const std::string& screen = "1440x960x24");
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const noexcept { return name_; }

private:
    PrivateDisplay() = default;
    pid_t pid_ = -1;
    std::string name_;
};

// Runs the default main context until `done` holds; false at the deadline.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs `body` as the body of an async function in the page's main world and
// waits for it; the JSON text of its value, or "error: ..." text.
std::string run_page_function(WebKitWebView* view, const std::string& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tolvek::app::testing
