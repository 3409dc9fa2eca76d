// Reports ThreadSanitizer cannot judge: these libraries are not built with it, so it sees
// their frees and reallocations but not the atomics and futex locks that order them.
// - GLib guards its main context with its own futex-based locks.
// - libstdc++ counts exception_ptr references with atomics inside the shared library; an
//   exception that crossed threads (a cancelled child task) is freed by whichever drops it last.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
