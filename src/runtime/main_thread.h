#pragma once
// Work for the main (GTK) thread. Every GTK/WebKit call happens there; other threads hand work
// over with post_to_main, which queues it on GLib's default main context.
#include <functional>

namespace runtime {

// false when the job could not be handed over.
bool post_to_main(std::function<void()> job);

} // namespace runtime
