// Loaded into each web process. Painting a page frees most of what it allocates again, but the C
// heap keeps the freed pages of its arenas, so a page that changes all day holds ever more of
// them. Every few minutes the free pages go back to the system.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr guint kTrimSeconds = 300;

gboolean trim(gpointer) {
  malloc_trim(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_timeout_add_seconds(kTrimSeconds, trim, nullptr);
}
