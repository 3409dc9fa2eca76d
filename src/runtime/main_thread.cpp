#include "runtime/main_thread.h"

#include <glib.h>

namespace runtime {

namespace {

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  // An exception here is a program fault in the job; it must not unwind through GLib's C
  // frames. The job stops; nothing else is affected.
  try {
    (*job)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

bool post_to_main(std::function<void()> job) {
  if (!job) return false;
  auto* owned = new std::function<void()>(std::move(job));
  // On the default context: runs at once when the caller already owns it (the main thread
  // inside the loop), otherwise as a source queued there. GLib takes the job either way.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, owned, free_job);
  return true;
}

} // namespace runtime
