// What an executable that embeds a page provides: the GResource with the page and the
// icons, and the page's scripts with their hashes. Both are generated when the
// executable is built (kvr_embed_page in cmake/page.cmake): the program embeds the real
// page, the shell's tests a small fixture page.
#pragma once

#include <gio/gio.h>

#include <vector>

#include "app_config.hpp"

extern "C" {
void kvr_studio_register_resource(void);
GResource* kvr_studio_get_resource(void);
}

namespace kvr_studio::shell {

const std::vector<app_config::PageScript>& embedded_page_scripts();

}  // namespace kvr_studio::shell
