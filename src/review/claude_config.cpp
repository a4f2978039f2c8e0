#include "review/claude_config.h"

#include <mutex>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/settings.h"
#include "review/key_protect.h"
#include "review/store_file.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::review {
namespace {

std::mutex path_mutex;
std::string cfg_path;
// One writer at a time: two POSTs must not interleave their load and save.
std::mutex write_mutex;

std::u32string text_member(const text::json& cfg, const char* name) {
  if (!cfg.is_object()) return {};
  auto it = cfg.find(name);
  if (it == cfg.end() || !it->is_string()) return {};
  return text::from_utf8(it->get<std::string>());
}

// The file's parsed value, without touching the stored key.
std::optional<text::json> load_raw() {
  auto bytes = read_whole_file(_claude_cfg_path());
  if (!bytes) return std::nullopt;
  return text::parse_json(*bytes);
}

// What a stored key stands for: its plain text, or nothing when it is in
// protected form but does not open here. Using the protected text itself
// as the key would send it to the endpoint as a bearer key.
std::optional<std::string> open_stored_key(const std::string& stored) {
  if (auto plain = unprotect_secret(stored)) return *plain;
  if (looks_protected(stored)) return std::nullopt;
  return stored;  // written into the file by hand
}

constexpr const char* KEY_PROBLEM =
    "已保存的密钥无法解开（本机的密钥文件缺失或属于其他用户），请重新填写密钥";

}  // namespace

void init_claude_config(const std::string& service_dir) {
  std::string path =
      service_dir.empty() ? std::string("claude_config.json") : service_dir + "/claude_config.json";
  // A save cut off by a kill leaves its temporary file (as large as the
  // configuration) behind; nobody else would ever remove it.
  platform::atomic_file::remove_orphaned_leftovers(path);
  std::lock_guard lock(path_mutex);
  cfg_path = std::move(path);
}

std::string _claude_cfg_path() {
  std::lock_guard lock(path_mutex);
  return cfg_path;
}

std::u32string CLAUDE_URL() { return text::from_utf8(platform::setting("CLAUDE_URL")); }

text::json _claude_cfg_load(std::string* key_problem) {
  auto cfg = load_raw();
  if (!cfg) return text::json::object();
  if (cfg->is_object()) {
    auto it = cfg->find("claude_key");
    if (it != cfg->end() && it->is_string()) {
      const auto plain = open_stored_key(it->get<std::string>());
      if (!plain && key_problem) *key_problem = KEY_PROBLEM;
      *it = plain.value_or("");
    }
  }
  return *cfg;
}

namespace {

platform::status save_unlocked(const text::json& cfg) {
  const std::string path = _claude_cfg_path();
  if (path.empty()) return platform::status::invalid("configuration path not set");
  text::json out = cfg;
  if (out.is_object()) {
    auto it = out.find("claude_key");
    if (it != out.end() && it->is_string()) {
      const std::string plain = it->get<std::string>();
      // An unchanged key keeps its protected form: re-protecting a value
      // that did not unprotect here (copied from another user) would bury
      // it. A key written into the file by hand is protected now.
      std::optional<std::string> kept;
      if (auto old = load_raw(); old && old->is_object()) {
        auto o = old->find("claude_key");
        if (o != old->end() && o->is_string() && looks_protected(o->get<std::string>()) &&
            open_stored_key(o->get<std::string>()).value_or("") == plain)
          kept = o->get<std::string>();
      }
      if (kept) {
        *it = *kept;
      } else if (!plain.empty()) {
        platform::status failure;
        auto prot = protect_secret(plain, &failure);
        if (!prot) return failure;  // never store the key in the clear
        *it = *prot;
      }
    }
  }
  // A file that did not parse, or of another shape (an array, a text), is
  // set aside first; one that cannot be read at all is never replaced (the
  // key it may hold would silently leave the configuration).
  if (auto s = make_way_for_save(path, [](const text::json& v) { return v.is_object(); },
                                if_unreadable::refuse);
      !s.ok())
    return s;
  if (auto s = write_store_file(path, text::write_json_file(out)); !s.ok())
    return platform::status::failure(s.code(), "cannot replace " + platform::home_relative(path) + ": " + s.message());
  return {};
}

}  // namespace

platform::status update_claude_cfg(const std::function<void(text::json& cfg)>& change) {
  std::lock_guard lock(write_mutex);
  text::json cfg = _claude_cfg_load();
  if (!cfg.is_object()) cfg = text::json::object();
  change(cfg);
  return save_unlocked(cfg);
}

std::u32string masked_key(std::u32string_view key) {
  return std::u32string(key.substr(0, 6)) + U"...";
}

bool key_has_control_char(std::u32string_view key) {
  for (char32_t c : key)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  return false;
}

review_target resolve_review_target(const text::json& cfg, std::u32string_view caller_key,
                                    std::u32string_view caller_url) {
  review_target t;
  const std::u32string own_key = text::strip(caller_key);
  const std::u32string own_url = text::strip(caller_url);
  std::u32string stored_url = text::strip(text_member(cfg, "claude_url"));
  if (stored_url.empty()) stored_url = CLAUDE_URL();

  std::vector<std::u32string> fallbacks;
  if (cfg.is_object()) {
    auto it = cfg.find("claude_fallback_urls");
    if (it != cfg.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) fallbacks.push_back(text::from_utf8(v.get<std::string>()));
  }

  t.url = own_url.empty() ? stored_url : own_url;
  t.endpoints.push_back(t.url);
  for (const auto& f : fallbacks)
    if (!f.empty() && f != t.url) t.endpoints.push_back(f);

  std::u32string model = text::strip(text_member(cfg, "claude_model"));
  t.model = model.empty() ? std::u32string(CLAUDE_MODEL) : model;

  if (!own_key.empty()) {
    t.key = own_key;
  } else {
    bool stored_endpoint = own_url.empty() || own_url == stored_url;
    for (const auto& f : fallbacks)
      stored_endpoint = stored_endpoint || (!f.empty() && f == own_url);
    if (stored_endpoint) {
      std::u32string stored_key = text::strip(text_member(cfg, "claude_key"));
      t.key = stored_key.empty() ? std::u32string(CLAUDE_KEY) : stored_key;
    }
  }
  return t;
}

}  // namespace scriv::review
