// Internal to src/launcher.
// What the web-view shell needs of WebKitGTK, apart from its windows: the
// library's functions, resolved once at run time (WebKitGTK is not linked,
// so a machine without it can still be told what is missing), and the page
// bridge: the script that gives the service's page `window.launcher`, with
// the token that proves a call came through it.
//
// Thread safety: webkit() may be called from any thread (it loads once);
// the functions it returns are GTK calls, for the user-interface thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace scriv::launcher {

// The WebKitGTK and JavaScriptCore functions the shell uses, resolved at
// run time. The prototypes come from the installed headers.
struct webkit_functions {
#define SCRIV_WEBKIT_FUNCTIONS(X)                                   \
  X(webkit_user_content_manager_new)                                \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_content_manager_add_script)                         \
  X(webkit_user_script_new)                                         \
  X(webkit_user_script_unref)                                       \
  X(webkit_web_view_new_with_user_content_manager)                  \
  X(webkit_web_view_load_html)                                      \
  X(webkit_web_view_load_uri)                                       \
  X(webkit_web_view_evaluate_javascript)                            \
  X(webkit_web_view_get_uri)                                        \
  X(webkit_web_view_set_background_color)                           \
  X(webkit_script_message_reply_ref)                                \
  X(webkit_script_message_reply_unref)                              \
  X(webkit_script_message_reply_return_value)                       \
  X(webkit_script_message_reply_return_error_message)               \
  X(webkit_navigation_action_get_request)                           \
  X(webkit_uri_request_get_uri)                                     \
  X(jsc_value_to_string)                                            \
  X(jsc_value_is_string)                                            \
  X(jsc_value_new_string)                                           \
  X(jsc_value_get_context)
#define SCRIV_DECLARE(name) decltype(&::name) name = nullptr;
  SCRIV_WEBKIT_FUNCTIONS(SCRIV_DECLARE)
#undef SCRIV_DECLARE
};

// Loads WebKitGTK once per process; null when it cannot be loaded.
const webkit_functions* webkit();

// A fresh token of 32 hexadecimal digits for a window's bridge.
std::string random_token();

// The script, injected into every top frame, that defines the frozen
// `window.launcher` object whose calls carry `token`.
std::string bridge_script(const std::string& token);

// True for the service's own page (any path or query under URL).
bool is_service_page(const std::string& uri);

}  // namespace scriv::launcher
