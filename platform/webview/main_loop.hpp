#pragma once
// The GTK main loop. Windows, web views, the tray and their callbacks live on the thread that
// called init() (the main thread); every other thread reaches them through post_to_main().
#include <functional>
#include <string>

namespace qorb::webview {

// Initialises GTK on the calling thread, which becomes the main thread. False when there is
// no display to open. Calling it again is harmless.
bool init();

bool is_main_thread();

// Runs the loop until quit(). Main thread only.
void run();
// Ends run(); callable from any thread.
void quit();

// Queues fn to run on the main thread from its loop (never inline, even when called there).
void post_to_main(std::function<void()> fn);

}  // namespace qorb::webview
