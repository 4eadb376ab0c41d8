// A web-process module for web_growth.mjs: a message "gc" from team_panel_host collects the page's
// JavaScript heap in full at once and hands the C heap's free pages back, and is answered once both
// are done; what stays is memory still held. WebKitGTK 4.1 no longer lets the UI process ask for a
// collection.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);  // exported, declared privately

namespace {

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (!g_str_equal(webkit_user_message_get_name(message), "gc")) return FALSE;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSSynchronousGarbageCollectForDebugging(
      webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page)));
#pragma GCC diagnostic pop
  malloc_trim(0);
  webkit_user_message_send_reply(message, webkit_user_message_new("gc", nullptr));
  return TRUE;
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
}
