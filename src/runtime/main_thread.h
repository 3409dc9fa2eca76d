#pragma once
// Work for the main (GTK) thread. Every GTK/WebKit call happens there; other threads hand work
// over with post_to_main, which queues it on GLib's default main context. The job always runs
// later from the main loop, also when the caller is the main thread itself.
#include <functional>

namespace runtime {

// false when the job could not be handed over.
bool post_to_main(std::function<void()> job);

} // namespace runtime
