// WebKitGTK loaded at run time, and the page bridge of the web-view shell.
#include "launcher/webkit_bridge.h"

#include <mutex>
#include <optional>
#include <random>

#include "launcher/service_control.h"
#include "launcher/web_shell.h"
#include "platform/settings.h"
#include "platform/shared_library.h"
#include "text/json.h"

namespace scriv::launcher {

// Loads WebKitGTK once per process; null when it cannot be loaded.
const webkit_functions* webkit() {
  static std::once_flag once;
  static webkit_functions fns;
  static bool loaded = false;
  // A library that does not open returns normally from the lambda, which uses up the once flag:
  // later calls get null without another attempt. A single unresolved symbol also leaves `loaded`
  // false, so callers hold either every function or none. call_once orders these writes before the
  // read below, which needs no lock.
  std::call_once(once, [] {
    const std::optional<platform::shared_library> library = platform::shared_library::open(webkit_library());
    if (!library) return;
    bool all = true;
#define SCRIV_RESOLVE(name)                                                    \
  fns.name = reinterpret_cast<decltype(&::name)>(library->symbol(#name)); \
  all = all && fns.name != nullptr;
    SCRIV_WEBKIT_FUNCTIONS(SCRIV_RESOLVE)
#undef SCRIV_RESOLVE
    loaded = all;
  });
  return loaded ? &fns : nullptr;
}

std::string random_token() {
  std::random_device rd;
  std::string t;
  static const char* hex = "0123456789abcdef";
  // Each digit keeps the low four bits of one draw, so 32 digits carry up to 128 bits; a draw of
  // 43 gives index 11, 'b'.
  for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
  return t;
}

// Each api function goes through c, which posts token, name and arguments as one JSON string and
// parses the reply, so the host must answer with JSON text. The token stays in the closure, out of
// the api object. Without the `scriv` message handler nothing is defined.
std::string bridge_script(const std::string& token) {
  return "(function(){"
         "if(window.launcher)return;"
         "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.scriv;"
         "if(!h)return;"
         "var t=" + text::json_string_literal(token) + ";"
         "function c(n,a){return h.postMessage(JSON.stringify({token:t,name:n,args:a}))"
         ".then(function(r){return JSON.parse(r);});}"
         "var api={"
         "close:function(){return c('close',[]);},"
         "minimize:function(){return c('minimize',[]);},"
         "move_by:function(dx,dy){return c('move_by',[dx,dy]);},"
         "pick_files:function(){return c('pick_files',[]);},"
         "read_file:function(p){return c('read_file',[p]);},"
         "read_document:function(p){return c('read_document',[p]);},"
         "save_text:function(p,s){return c('save_text',[p,s]);},"
         "save_docx:function(p,s){return c('save_docx',[p,s]);},"
         "pick_save_path:function(n){return c('pick_save_path',[n]);},"
         "pick_folder:function(){return c('pick_folder',[]);},"
         "shown_path:function(p){return c('shown_path',[p]);},"
         "shown:function(){return c('shown',[]);}"
         "};"
         "Object.freeze(api);"
         "Object.defineProperty(window,'launcher',{value:api,writable:false,configurable:false});"
         "})();";
}

bool is_service_page(const std::string& uri) {
  if (uri == URL) return true;
  if (uri.size() <= URL.size() || uri.compare(0, URL.size(), URL) != 0) return false;
  char next = uri[URL.size()];
  return next == '/' || next == '?' || next == '#';
}

// webkit() reads this setting on its first call only; changing it later does not switch libraries.
std::string webkit_library() { return platform::setting("WEBKIT_LIBRARY", "libwebkit2gtk-4.1.so.0"); }

}  // namespace scriv::launcher
