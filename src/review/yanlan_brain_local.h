// Error learning's local memory (`yanlan_brain_local`): the error store
// `yanlan_errors.json`, the client id, and the avoidance rules that go in
// front of every review prompt (from the rules cache `yanlan_rules_cache.json`,
// the maker's server, or the local lessons).
//
// `init_yanlan_brain_local` must run once at service start-up, before any
// other function here; it only fixes paths and reads no file.
//
// Thread-safety: every read-change-write cycle of the store runs under one
// process lock (`with_local_store`), and both files are written through a
// temporary file and a rename, so a reader never meets a half-written file.
// A store that cannot be parsed is set aside (renamed with a ".broken-<time>"
// suffix) before a new one is written in its place; the rules cache is only a
// cache and is simply replaced. Nothing here throws or prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"

namespace scriv::review {

// Fixes the component's directory (normally the service's own directory) and
// the two file paths under it. Call once, before the service starts serving.
void init_yanlan_brain_local(const std::string& service_dir);

// The paths fixed by `init_yanlan_brain_local` (empty before it ran).
std::string _local_db_path();
std::string _rules_cache_path();

// Seconds a rules cache stays fresh.
inline constexpr double RULES_TTL = 60;

// --- Error store ---------------------------------------------------------

// The store as parsed from the file, or a new {"lessons": [], "synced_count":
// 0} when the file is missing or unparsable. A parsed value that is not an
// object with a "lessons" array is returned unchanged.
text::json _load_local();

// Writes the whole store (temporary file + rename) under the store's lock;
// never call it from inside `with_local_store`. Never fails; a failed write
// leaves the previous file in place.
void _save_local(const text::json& db);

// Runs one read-change-write cycle of the store under the store's lock: loads
// the store, hands it to `change`, and saves it when `change` returns true.
// Use this for every change so that overlapping cycles keep each other's
// work. `change` must not call back into the store.
void with_local_store(const std::function<bool(text::json& db)>& change);

// --- Client identity -------------------------------------------------------

// The machine's network adapter address as a 48-bit integer (first
// non-loopback interface with a non-zero address), or nothing.
std::optional<std::uint64_t> uuid_hex();

// The client id derived from `node` (12 lower-case hex digits).
std::string client_id_for_node(std::uint64_t node);

// The client id of this machine, or "unknown".
std::string _machine_id();

// --- Maker's server --------------------------------------------------------

// The maker's server base address (setting YANLAN_SERVER_URL, e.g.
// "http://203.0.113.5:5000"; empty by default: nothing is fetched or sent).
std::string maker_server_url();
// "/api/yanlan_rules" and "/api/yanlan_sync" on that server, or empty text
// when no server address is set.
std::string CLOUD_RULES_URL();
std::string CLOUD_SYNC_URL();

// --- Avoidance rules -------------------------------------------------------

// The rules download on the calling thread: the non-empty text rules of the
// server's reply (rewriting the cache), or nothing when the download failed.
std::optional<std::vector<std::u32string>> _fetch_cloud_rules_now(double timeout_s = 8);
// The same download with the refresh thread's 6-second time-out.
std::optional<std::vector<std::u32string>> fetch_rules();

// Up to eight rules aggregated from the local lessons.
std::vector<std::u32string> _local_rules();

// True when `cache` (a parsed rules cache) is younger than RULES_TTL at
// `now_s` (a missing "ts" counts as 0; a future one is fresh) and holds rules.
bool rules_cache_fresh(const text::json& cache, double now_s);

// The rules for one review: fresh cache, else server, else older cache, else
// local rules.
std::vector<std::u32string> _fresh_rules();

// The rules block to put in front of the base review prompt: empty text, or
// the header line, up to eight "- " rule lines and two line feeds.
std::u32string rules_prompt_snippet();

// Starts one background thread that downloads the rules once to refresh the
// cache. Returns at once; every error is swallowed.
void _refresh_cache_async();

}  // namespace scriv::review
