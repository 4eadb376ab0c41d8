// A web-process module for web_growth.mjs: a message "gc" from team_panel_host collects the page's
// JavaScript heap in full at once and hands the C heap's free pages back, and is answered once both
// are done; what stays is memory still held. WebKitGTK 4.1 no longer lets the UI process ask for a
// collection. The answer carries what the page still holds then, as JSON: its elements, the team
// panel's rows, and the JavaScript heap's size and count of objects.
#include <JavaScriptCore/JavaScript.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

// Exported, declared privately.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef);

namespace {

double number_of(JSContextRef context, JSObjectRef object, const char* name) {
  JSStringRef key = JSStringCreateWithUTF8CString(name);
  const double value = JSValueToNumber(context, JSObjectGetProperty(context, object, key, nullptr), nullptr);
  JSStringRelease(key);
  return value;
}

std::string held(JSContextRef context) {
  JSStringRef source = JSStringCreateWithUTF8CString(
      "document.getElementsByTagName('*').length + ' ' + document.querySelectorAll('section.panel ul > "
      "li').length");
  JSValueRef counts = JSEvaluateScript(context, source, nullptr, nullptr, 0, nullptr);
  JSStringRelease(source);
  JSStringRef text = counts ? JSValueToStringCopy(context, counts, nullptr) : nullptr;
  std::string words = "0 0";
  if (text) {
    words.resize(JSStringGetMaximumUTF8CStringSize(text));
    words.resize(JSStringGetUTF8CString(text, words.data(), words.size()) - 1U);
    JSStringRelease(text);
  }
  JSObjectRef stats = JSGetMemoryUsageStatistics(context);
  const auto space = words.find(' ');
  return "{\"nodes\":" + words.substr(0, space) + ",\"rows\":" + words.substr(space + 1) +
         ",\"heap\":" + std::to_string(number_of(context, stats, "heapSize")) +
         ",\"objects\":" + std::to_string(number_of(context, stats, "objectCount")) + "}";
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (!g_str_equal(webkit_user_message_get_name(message), "gc")) return FALSE;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSGlobalContextRef context =
      webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
  JSSynchronousGarbageCollectForDebugging(context);
  malloc_trim(0);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new("gc", g_variant_new_string(held(context).c_str())));
  return TRUE;
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
}
