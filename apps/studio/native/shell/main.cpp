// The program entry: no options of its own. "--automation" is passed only by the
// WebDriver that starts the program for a test session; every other argument is ignored.
#include <cstdio>
#include <string_view>

#include "kvr_core/allocator.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  // Process-wide, so set here before GTK or the program start any thread: requests reuse
  // their buffers instead of faulting fresh pages in (see allocator.hpp).
  kvr_core::keep_request_buffers_in_the_heap();
  // Address space held back so that running out of memory is a command's refusal, never
  // an abort in a destructor (see allocator.hpp).
  if (!kvr_core::keep_a_memory_reserve()) {
    std::fputs("KVR Studio: not enough memory to start\n", stderr);
    return 1;
  }
  kvr_studio_lib::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  kvr_studio_lib::run(options);
}
