// Internal to src/launcher.
// The loading page the window shows while the engine directory is prepared
// and the service starts, and the one way of changing it: one status text
// at a time. Pure text building plus one script call; thread-safe.
#pragma once

#include <string>

#include "launcher/web_shell.h"

namespace scriv::launcher {

// The page: self-contained HTML (styles and scripts inside, nothing fetched).
extern const char* const LOADING_HTML;

// The script that shows `message`: for a text containing "就绪" the ready
// switch (bar at 100 % at once, check mark 600 ms later, with the text
// without its leading "✅ " as its title: what is ready); otherwise the text
// as plain text of the status line and of the note under the check mark. The message enters as a JSON string
// literal, so quotes, backslashes and markup cannot break out of it; a line
// feed shows as a space.
// A text that starts with the waiting mark ("⏳ ") shows without it and with
// a drawn turning mark instead, as does the window's native status line:
// the character needs an emoji font that many desktops lack.
std::string status_script(const std::string& message);

inline constexpr const char* WAITING_MARK = "⏳ ";
// `message` without a leading WAITING_MARK.
std::string without_waiting_mark(const std::string& message);

// Shows one status text on the window's loading page; a text that cannot be
// shown is dropped. Never throws.
void _set_window_status(web_window& window, const std::string& message);

// The script that puts the loading page in its failed state: the progress
// bar is hidden (it would go on creeping towards 97 %), the status line,
// which holds the failure text, stays, and a "关闭窗口" button appears
// (the window shell then closes the window on Escape). The page's "×" closes it at any time.
std::string failure_script();

// Runs `failure_script` in the window's page; never throws.
void _set_window_failed(web_window& window);

}  // namespace scriv::launcher
