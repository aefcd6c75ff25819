// Handing work to the GTK main thread from any thread.
//
// The main thread is the one that called mark_main_thread() (main(), before
// the toolkit starts), or whichever thread owns the default main context.
// Work from any other thread is queued on the default context and runs once
// its loop turns: a worker never takes the default context for itself, not
// even for a moment before the loop starts (GLib's invoke would, and the
// application's run then fails to acquire it) and no toolkit call runs off
// the main thread.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include <glib.h>

namespace tolvek::app {

inline std::thread::id& main_thread_slot() {
    static std::thread::id id;
    return id;
}

// Called once by the thread that will run the toolkit, before other threads start.
inline void mark_main_thread() { main_thread_slot() = std::this_thread::get_id(); }

inline bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_slot() || g_main_context_is_owner(g_main_context_default());
}

// Runs `function(data)` on the main thread: at once when the caller is that
// thread, else from the default context's loop at default priority. `destroy`
// frees `data` after the call (or when the loop is gone without running it).
inline void invoke_on_main_thread(GSourceFunc function, gpointer data, GDestroyNotify destroy) {
    if (on_main_thread()) {
        function(data);
        if (destroy) destroy(data);
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, function, data, destroy);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// Runs `task` on the main thread, as invoke_on_main_thread does.
inline void post_to_main_thread(std::function<void()> task) {
    invoke_on_main_thread(
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace tolvek::app
