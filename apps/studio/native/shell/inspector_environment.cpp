/*
 * Unsets the inspector server variables at start-up unless automation needs them.
 */
#include "inspector_environment.hpp"

#include <glib.h>

namespace kvr_studio::shell {

void clear_inspector_variables(bool automation) {
  if (automation) return;
  for (const char* name : INSPECTOR_VARIABLES) g_unsetenv(name);
}

}  // namespace kvr_studio::shell
