// Error learning's local memory (`yanlan_brain_local`): the error store
// `yanlan_errors.json`, the client id, the capture of the hard errors a
// paragraph review corrected (numbers, negations, proper names) as lessons,
// their upload to the maker's server, and the avoidance rules that go in
// front of every review prompt (from the rules cache `yanlan_rules_cache.json`,
// the maker's server, or the local lessons).
//
// Lessons and rules travel only when the setting YANLAN_SERVER_URL names the
// maker's server; without it nothing is sent or fetched.
//
// `init_yanlan_brain_local` must run once at service start-up, before any
// other function here; it fixes paths and removes the temporary files that
// saves cut off by the end of their process left beside the two files.
//
// Both files are read only when they are regular files (no FIFO, device or
// symbolic link; the read never blocks), the rules cache of at most 4 MiB
// and the store of at most LESSON_STORE_MAX_BYTES. A save never writes a
// store larger than that: when the lessons would pass it, the oldest ones
// the server already received go first, then the oldest waiting ones, and
// one line says how many were dropped. So no store our saves wrote is ever
// refused by a read.
//
// Thread-safety: every read-change-write cycle of the store runs under one
// process lock (`with_local_store`), and both files are written through a
// temporary file and a rename, so a reader never meets a half-written file. A
// store that cannot be parsed, has another shape, is larger than
// LESSON_STORE_MAX_BYTES (which our own saves never write) or cannot be read
// is set aside (renamed with a ".broken-<time>" suffix; the last two cases
// are logged) before a new one is written in its place. The rules cache is
// only a cache and is simply replaced. Nothing prints but those lines, the
// line of a save that dropped old lessons and capture's "[review]
// 保存纠错记录失败: …" line; nothing throws but
// std::bad_alloc and what a `change` handed to `with_local_store` throws,
// which passes through with the store left as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"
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

// The largest store a save writes and a load reads: four times the request
// bound, about 19,000 lessons. A store that older versions wrote is always
// smaller (they refused to read past 4 MiB).
inline constexpr std::size_t LESSON_STORE_MAX_BYTES = 16u << 20;

// True for a lesson the maker's server has not received yet (an object
// whose `synced` is missing or false).
bool is_waiting_lesson(const text::json& lesson);

// The file text of `db` within `max_bytes`: when the whole store would be
// larger, the oldest entries of "lessons" are left out, those the server
// already received (and entries that are not lessons) before any waiting
// one, the newest always kept. `dropped` and `dropped_waiting` count what was
// left out. Nothing when even a store without lessons does not fit.
std::optional<std::string> store_text_within(const text::json& db, std::size_t max_bytes,
                                             std::size_t& dropped, std::size_t& dropped_waiting);

// True for a value a store cycle can work on: an object whose "lessons", when
// present, is an array. (Entries of "lessons" that are not objects are
// skipped by every reader and kept by every save.)
bool is_store_shape(const text::json& db);

// The store as parsed from the file, or a new {"lessons": [], "synced_count":
// 0} when the file is missing, unparsable or of another shape (not an object,
// or "lessons" not an array); such a file is set aside (".broken-<time>")
// by the next save instead of being overwritten.
text::json _load_local();

// Writes the whole store (temporary file + rename) under the store's lock;
// never call it from inside `with_local_store`. A failed write (no space, no
// access, a file in place that cannot be read) leaves the previous file as
// it was and says why.
platform::status _save_local(const text::json& db);

// Runs one read-change-write cycle of the store under the store's lock: loads
// the store, hands it to `change`, and saves it when `change` returns true.
// Use this for every change so that overlapping cycles keep each other's
// work. `change` must not call back into the store. Ok when nothing needed
// saving or the save succeeded; otherwise why the save failed (the file is
// as it was).
platform::status with_local_store(const std::function<bool(text::json& db)>& change);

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

// --- Hard-error capture ----------------------------------------------------

// The number of lessons not yet received by the server that starts an upload.
inline constexpr std::size_t SYNC_BATCH = 5;
// Negation characters, and the characters of official titles and places
// that stand for a proper name in a short sentence.
inline constexpr std::u32string_view NEG_WORDS = U"不没未非无别莫毋勿";
inline constexpr std::u32string_view PN_CHARS = U"督抚州县省品官衙院寺府部阁司监道";

// Error types of a lesson.
inline constexpr std::u32string_view ERR_NUMBER = U"数字错误";
inline constexpr std::u32string_view ERR_NEGATION = U"语义反转";
inline constexpr std::u32string_view ERR_PROPER_NAME = U"专名错误";

// The sentence of `text` around the span [s, e): widened back and forward to
// the nearest sentence end (。！？； or a line feed), without that end, and
// stripped. Positions beyond the text are clamped; `s` must not be after `e`.
std::u32string _extract_sentence(std::u32string_view text, std::size_t s, std::size_t e);

// True when `s` holds a negation character.
bool _has_neg(std::u32string_view s);
// True when `s` holds an official or place character and has at most 60
// characters.
bool _looks_proper_name(std::u32string_view s);

// The hard-error type of the change from sentence `old` to `new_text`, or
// nothing. The numbers differ when the digit numbers differ as sets of
// texts or the runs of Chinese numerals as lists in order, and their values
// in order (a digit number with the 十百千万亿 after it, or a run of Chinese
// numerals) differ too, so a change of form only ("十八万" to "18万", "1.0"
// to "1") is no error, nor is a digit number moved or repeated. Numbers
// that differ give "数字错误", a sentence gaining its
// first or losing its last negation character "语义反转", and any change of
// a sentence of at most 60 characters holding an official or place
// character (before or after) "专名错误".
std::optional<std::u32string> classify_hard_error(std::u32string_view old,
                                                  std::u32string_view new_text);

// Learns from one paragraph review: compares `deai` (the text that went to
// the review) with `fixed` (the reviewer's answer), widens every change to
// its sentence pair, and records each hard error as a lesson of the store
// (a known error sentence, same first 80 characters, raises its count).
// When it added a lesson and SYNC_BATCH or more lessons are waiting, it
// starts the upload on a background thread and returns without waiting.
// Equal or empty texts leave the store untouched. When the store cannot be
// saved (a full disk, a file that cannot be read), the file stays as it was,
// the hard errors of this call wait in memory and go into the next save
// (their own time stamps and counts included), and one line
// "[review] 保存纠错记录失败: <why>" is printed: at the first failure after a
// save that worked, then at most once a minute while saves keep failing.
// Blocks only for the store's lock and file; never throws.
void record_errors(std::u32string_view orig, std::u32string_view deai,
                   std::u32string_view fixed);

// --- Lesson upload -----------------------------------------------------------

// Sends every waiting lesson (not yet received, with a `type`) to the
// maker's "/api/yanlan_sync" and, when the server answers {"status": "ok"},
// marks exactly those as received and starts the rules refresh. The store is
// read and marked under the store's lock, but not held during the request,
// so lessons captured meanwhile are kept. Returns the number of lessons the
// server accepted, or 0 (nothing waiting, no server set, or a failure, which
// changes nothing). Blocks for the request (8 s per wait); never throws.
int sync_to_cloud();

// Blocks until no background upload started by `record_errors` is running
// (for tests and an orderly exit).
void wait_for_lesson_uploads();

}  // namespace scriv::review
