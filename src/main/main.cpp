// The program takes no arguments and reads no configuration: the graphics work-arounds are
// decided from the environment first, on this thread, before anything else starts a thread.
#include "core/settings.h"
#include "desktop/app.h"
#include "desktop/graphics.h"

int main() {
  desktop::apply_graphics_workarounds(desktop::process_environment(), desktop::kNvidiaProbePath);
  return desktop::run(core::production_settings());
}
