/*
 * Asks a server whether it offers another version and, if so, has the window run a script that
 * fills a banner in the page. _notify_update drives the sequence: _check_update fetches and parses
 * the reply, a pause follows, then banner_script turns the offer into JavaScript. Failures end
 * without a banner.
 */
#include "launcher/update_notice.h"

#include <chrono>
#include <thread>

#include "platform/http_client.h"
#include "platform/settings.h"
#include "text/json.h"

namespace scriv::launcher {
namespace {

bool is_web_url(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

std::string update_url() {
  // Trailing slashes go first so the route is joined with exactly one: "host//" gives
  // "host/api/check_update_mod". Slashes alone end up empty, which _check_update answers with no
  // offer.
  std::string server = platform::setting("SERVER_URL");
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server.empty() ? "" : server + "/api/check_update_mod";
}

std::optional<std::pair<std::string, std::string>> _check_update(const std::string& url, const std::string& current) {
  try {
    if (url.empty()) return std::nullopt;
    platform::http_request req;
    req.url = url;
    req.connect_timeout_s = 5;
    req.idle_timeout_s = 5;
    auto resp = platform::http_send(req);
    if (!resp.replied()) return std::nullopt;
    auto body = text::parse_json(resp.body);
    if (!body || !body->is_object()) return std::nullopt;
    auto version = body->value("latest_version", text::json(""));
    if (!version.is_string()) return std::nullopt;
    std::string offered = version.get<std::string>();
    if (offered.empty() || offered == current) return std::nullopt;
    // The pair holds address, then version, the reverse of banner_script's parameters. An address
    // that is not text becomes empty, and the banner then shows without a click.
    auto link = body->value("download_url", text::json(""));
    return std::make_pair(link.is_string() ? link.get<std::string>() : std::string(), offered);
  } catch (...) {
    return std::nullopt;  // an answer that cannot be read offers nothing
  }
}

std::string banner_script(const std::string& version, const std::string& download_url) {
  std::string script =
      "(function(){var b=document.getElementById('updateBanner');if(!b)return;"
      "b.style.display='block';b.textContent=" +
      text::json_string_literal("📢 发现新版本 v" + version + "，点击前往下载") + ";";
  if (is_web_url(download_url)) {
    script += "var u=" + text::json_string_literal(download_url) +
              ";b.onclick=function(){window.open(u,'_blank');};";
  } else {
    script += "b.onclick=null;";
  }
  return script + "})();";
}

void _notify_update(web_window& window, const std::string& url, double wait_s) {
  try {
    auto offer = _check_update(url);
    if (!offer) return;
    // Reached only with an offer in hand. The script runs once and does nothing if the page has no
    // updateBanner by then.
    std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
    window.run_script(banner_script(offer->second, offer->first));
  } catch (...) {
    // The notice is a courtesy: a failed check or a closed window shows none.
  }
}

}  // namespace scriv::launcher
