// The program's icon images, generated at build time from icons/.
#pragma once

#include <span>

#include "zopiru/config/context.h"

namespace zopiru::config {

std::span<const IconImage> embedded_icon();

}  // namespace zopiru::config
