// The program entry: no options of its own. "--automation" is passed only by the
// WebDriver that starts the program for a test session; every other argument is ignored.
#include <string_view>

#include "run.hpp"

int main(int argc, char** argv) {
  kvr_studio_lib::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  kvr_studio_lib::run(options);
}
