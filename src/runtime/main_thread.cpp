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

void free_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

} // namespace

bool post_to_main(std::function<void()> job) {
  if (!job)
    return false;
  auto* owned = new std::function<void()>(std::move(job));
  // Always queued as a source on the default context, never run in the caller.
  // g_main_context_invoke_full would run the job right here on a runtime thread whenever the
  // main loop does not hold the context at that moment (before it starts, between runs),
  // which would put GTK calls on the wrong thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, owned, free_job);
  const guint id = g_source_attach(source, nullptr); // also wakes the main loop
  g_source_unref(source);
  return id != 0;
}

} // namespace runtime
