// Internal to src/launcher.
// The update notice: one check per window-mode run of the maker's server's
// update route, and a banner in the service's page when it offers a newer
// version. Thread-safe; nothing here prints or throws.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "launcher/web_shell.h"

namespace scriv::launcher {

inline const std::string CURRENT_VERSION = "1.1.4";

// "/api/check_update_mod" on the maker's server (setting YANLAN_SERVER_URL);
// empty when no server is set.
std::string update_url();

// One GET of `url` (5 s): (download address, offered version) when the reply
// is a JSON object, whatever its status, naming a version other than
// `current`. Versions are compared as texts for equality only: any other
// version, an older one or one that is no number at all included, is news.
// Nothing otherwise.
std::optional<std::pair<std::string, std::string>> _check_update(const std::string& url,
                                                                 const std::string& current = CURRENT_VERSION);

// The banner script: shows `updateBanner` with "📢 发现新版本 v<version>，点击前往下载"
// and, for an http or https address only, a click that opens it in a new
// browsing context. Both texts enter as JSON string literals.
std::string banner_script(const std::string& version, const std::string& download_url);

// The update-notice thread's body: check, wait `wait_s`, show the banner.
void _notify_update(web_window& window, const std::string& url, double wait_s = 5);

}  // namespace scriv::launcher
