#pragma once
// The page files of webview/dist and the tray icon, compiled into the program.
#include <cstdint>
#include <span>

#include "shell/shell.h"

namespace qm::shell {

const Assets& embedded_pages();
// The 32 x 32 RGBA PNG of the tray icon.
std::span<const uint8_t> tray_icon_png();

}  // namespace qm::shell
