#pragma once
// The fixed, build-time description of the agent that the shell starts from: identity,
// the application version, the tray-panel window, the page policy, the updater settings and the grants of the
// shell's own commands for the two windows.
#include <string_view>

#include "app/build_info.h"
#include "common/product.h"
#include "shell/shell.h"

namespace qm::app {

using product::kIdentifier;
using product::kTrayLabel;
using product::kWidgetLabel;

inline constexpr std::string_view kProductName = "Quillmarsh";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; "
    "connect-src 'self' http://localhost:3000 https://quillmarsh.com https://*.quillmarsh.com "
    "https://*.supabase.co; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'none'";

// The tray panel: created hidden at start by the shell.
shell::WindowConfig tray_window_config();
// The compact widget: created by code when first needed.
shell::WindowConfig widget_window_config();

// One grant set for both windows, local pages only; the app's own commands are not checked.
shell::PermissionTable window_grants();

shell::AppContext build_app_context(shell::Assets assets);

}  // namespace qm::app
