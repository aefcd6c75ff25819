// Handing work to the GTK main thread from any thread.
#pragma once

#include <functional>
#include <utility>

#include <glib.h>

namespace tolvek::app {

// Runs `task` on the thread that runs the default main context: at once
// when the caller is that thread, else from the loop at default priority.
inline void post_to_main_thread(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace tolvek::app
