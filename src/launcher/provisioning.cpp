#include "launcher/provisioning.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "inference/cuda_probe.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::launcher {
namespace {

constexpr std::size_t COPY_PIECE = 1048576;
constexpr std::size_t DOWNLOAD_PIECE = 262144;
constexpr double DOWNLOAD_TIMEOUT_S = 30;

const char* const MODEL_NAME = "Yanlan.enc";

// An incremental MD5 (OpenSSL EVP), so copies and downloads are verified on
// the bytes as they are written, without a second read of a 1 GB file.
class md5_digest {
 public:
  md5_digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) ctx_.reset();
  }
  void update(const char* data, std::size_t n) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), data, n) != 1) ctx_.reset();
  }
  std::optional<std::string> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return std::nullopt;
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s += digits[out[i] >> 4];
      s += digits[out[i] & 15];
    }
    return s;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string printf_text(const char* fmt, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

bool is_md5_text(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Reads a pair of size and digest settings into `out`; leaves it empty when
// both are unset.
platform::status expected_from_settings(const std::string& stem, std::optional<expected_file>& out) {
  out.reset();
  std::string size_text = platform::setting(stem + "_SIZE");
  std::string md5 = platform::setting(stem + "_MD5");
  if (size_text.empty() && md5.empty()) return {};
  expected_file e;
  // At most 19 digits: always below 2^64, so the conversion cannot fail.
  bool digits = !size_text.empty() && size_text.size() <= 19;
  for (char c : size_text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) return platform::status::invalid("YANLAN_" + stem + "_SIZE 不是字节数: " + size_text);
  e.size = std::stoull(size_text);
  md5 = text::lower_ascii(std::move(md5));
  if (!is_md5_text(md5)) return platform::status::invalid("YANLAN_" + stem + "_MD5 不是MD5: " + md5);
  e.md5 = md5;
  out = e;
  return {};
}

std::string join_url(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + path;
}

std::string fill_template(std::string tmpl, const std::string& name) {
  auto at = tmpl.find("{f}");
  if (at != std::string::npos) tmpl.replace(at, 3, name);
  return tmpl;
}

bool matches(std::uint64_t size, const std::optional<std::string>& md5, const expected_file& expected) {
  return size == expected.size && md5 && *md5 == expected.md5;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// "复制 Yanlan.enc 1.0MB/3.0MB" after every piece of a copy.
progress_callback copy_progress(const std::string& name, const status_callback& status_cb) {
  return [name, status_cb](std::uint64_t done, std::uint64_t total) {
    status_cb("复制 " + name + " " + _fmt_mb(done) + "/" + _fmt_mb(total));
  };
}

// Why a file could not be provided, before or after its download.
enum class fetch_failure { no_source, no_directory, network, cannot_write, failed_check };

// The status text of a failed download, naming its cause. `prefix` is
// "模型下载失败" or a library's name with " 下载失败".
std::string fetch_failure_text(const std::string& prefix, fetch_failure why, const fs::path& dir) {
  switch (why) {
    case fetch_failure::no_source:
      return prefix + "：未配置下载地址（请设置 YANLAN_OSS_URL 或 YANLAN_SERVER_URL）";
    case fetch_failure::no_directory:
      return prefix + "：引擎目录不存在（" + platform::home_relative(dir.string()) + "）";
    case fetch_failure::cannot_write:
      return prefix + "：无法写入引擎目录（" + platform::home_relative(dir.string()) + "）";
    case fetch_failure::failed_check:
      return prefix + "：校验不通过（大小或MD5不符，损坏或不完整）";
    case fetch_failure::network:
      break;
  }
  return prefix + "，请检查网络";
}

// Downloads into `dir`, or says why that cannot even be tried: no source
// configured, or no engine directory to put the file in (then no deployment
// made it, and the engine build is missing too).
std::optional<fetch_failure> fetch_into(const fs::path& dir, const std::string& name,
                                        const std::vector<std::string>& sources, const status_callback& status_cb,
                                        const expected_file& expected) {
  if (sources.empty()) return fetch_failure::no_source;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fetch_failure::no_directory;
  switch (_download(sources, dir / name, _status_progress(name, status_cb), expected)) {
    case download_result::placed:
      return std::nullopt;
    case download_result::failed_check:
      return fetch_failure::failed_check;
    case download_result::cannot_write:
      return fetch_failure::cannot_write;
    case download_result::not_delivered:
      break;
  }
  return fetch_failure::network;
}

}  // namespace

std::string cuda_setting_name(const std::string& file_name) {
  std::string stem = file_name;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".dll") == 0) stem.resize(stem.size() - 4);
  for (auto& c : stem) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                                    : '_';
  }
  return stem;
}

std::optional<provision_config> provision_config_from_settings(const fs::path& base, platform::status* failure) {
  auto fail = [&](platform::status why) -> std::optional<provision_config> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  provision_config c;
  c.base = base;
  for (const auto& r : platform::drive_roots()) c.drive_roots.emplace_back(r);
  if (platform::status s = expected_from_settings("MODEL", c.model); !s.ok()) return fail(std::move(s));
  std::string oss = platform::setting("OSS_URL");
  std::string server = platform::setting("SERVER_URL");
  if (!oss.empty()) {
    c.model_urls.push_back(join_url(oss, "yanlan/model/Yanlan.enc"));
    c.cuda_url_templates.push_back(join_url(oss, "yanlan/engine/{f}"));
  }
  if (!server.empty()) {
    c.model_urls.push_back(join_url(server, "download/Yanlan.enc"));
    c.cuda_url_templates.push_back(join_url(server, "download/{f}"));
  }
  for (const auto& name : CUDA_FILES) {
    std::optional<expected_file> e;
    if (platform::status s = expected_from_settings(cuda_setting_name(name), e); !s.ok()) return fail(std::move(s));
    if (e) c.cuda_expected.emplace_back(name, *e);
  }
  return c;
}

std::string _fmt_mb(std::uint64_t bytes) {
  return printf_text("%.1f", static_cast<double>(bytes) / 1024.0 / 1024.0) + "MB";
}

progress_callback _status_progress(const std::string& name, const status_callback& status_cb,
                                   const std::string& prefix) {
  return [name, status_cb, prefix](std::uint64_t done, std::uint64_t total) {
    std::string text = prefix + " " + name + " " + _fmt_mb(done);
    if (total > 0) {
      double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
      text += "/" + _fmt_mb(total) + " (" + printf_text("%.0f", pct) + "%)";
    }
    status_cb(text);
  };
}

bool _is_ascii_path(const fs::path& path) {
  for (unsigned char c : path.string()) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool _has_nvidia_driver() { return inference::_has_real_nvidia_gpu(); }

fs::path _engine_dir(const fs::path& base, const std::vector<fs::path>& roots, const std::string& name) {
  fs::path local = base / name;
  if (_is_ascii_path(local)) return local;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) return root / name;
  }
  return local;
}

void _deploy_engine_to(const fs::path& dir, const fs::path& base) {
  static const std::vector<std::string> exclusions = {"Yanlan.enc", "tmp_model.gguf", CUDA_FILES[0], CUDA_FILES[1],
                                                      CUDA_FILES[2]};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  fs::path source = base / dir.filename();
  if (!fs::is_directory(source, ec)) return;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool excluded = false;
    for (const auto& x : exclusions) excluded = excluded || x == name;
    if (excluded) continue;
    fs::path target = dir / name;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (!it->is_regular_file(ec)) return;  // a subdirectory ends the deployment
    if (!_copy_big(it->path(), target, nullptr).ok()) return;
    fs::permissions(target, fs::status(it->path(), ec).permissions(), ec);
    fs::last_write_time(target, fs::last_write_time(it->path(), ec), ec);
  }
}

std::optional<std::string> _md5(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  md5_digest digest;
  std::vector<char> buf(COPY_PIECE);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) digest.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return digest.hex();
}

bool _model_ok(const fs::path& path, const expected_file& expected) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  if (ec || size != expected.size) return false;
  auto md5 = _md5(path);
  return md5 && *md5 == expected.md5;
}

std::vector<fs::path> local_search_dirs(const std::vector<fs::path>& roots) {
  std::vector<fs::path> dirs;
  for (const char* name : {"YanlanAPI", "YanlanAPI_cpu"}) {
    for (const auto& root : roots) dirs.push_back(root / name);
  }
  return dirs;
}

std::optional<fs::path> _find_local_file(const std::vector<fs::path>& dirs, const std::string& file_name,
                                         const expected_file& expected) {
  for (const auto& d : dirs) {
    fs::path p = d / file_name;
    if (_model_ok(p, expected)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> _cuda_missing(const fs::path& dir, bool has_gpu) {
  std::vector<std::string> missing;
  if (!has_gpu) return missing;
  for (const auto& name : CUDA_FILES) {
    std::error_code ec;
    fs::path p = dir / name;
    if (!fs::is_regular_file(p, ec) || file_size_or_zero(p) < CUDA_MIN_BYTES) missing.push_back(name);
  }
  return missing;
}

platform::status _copy_big(const fs::path& source, const fs::path& destination, const progress_callback& progress_cb,
                           const std::optional<expected_file>& expected) {
  std::error_code ec;
  std::uint64_t total = fs::file_size(source, ec);
  if (ec) return platform::status::failure(ec.value(), "无法读取 " + platform::home_relative(source.string()) + ": " + ec.message());
  std::ifstream in(source, std::ios::binary);
  if (!in) return platform::status::from_errno("无法读取 " + platform::home_relative(source.string()));
  platform::atomic_file out(destination);
  if (!out.state().ok()) {
    return platform::status::failure(out.state().code(), "无法写入 " + platform::home_relative(destination.string()) + ": " + out.state().message());
  }
  auto write_failure = [&](const platform::status& s) {
    return platform::status::failure(s.code(), "写入失败 " + platform::home_relative(destination.string()) + ": " + s.message());
  };
  md5_digest digest;
  std::vector<char> buf(COPY_PIECE);
  std::uint64_t done = 0;
  while (true) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto s = out.write(std::string_view(buf.data(), n)); !s.ok()) return write_failure(s);
    digest.update(buf.data(), n);
    done += n;
    if (progress_cb) progress_cb(done, total);
  }
  if (in.bad()) return platform::status::failure(EIO, "读取失败 " + platform::home_relative(source.string()));
  if (expected && !matches(done, digest.hex(), *expected)) {
    return platform::status::invalid("复制的文件校验不通过: " + source.filename().string());
  }
  if (auto s = out.commit(); !s.ok()) return write_failure(s);
  return {};
}

download_result _download(const std::vector<std::string>& sources, const fs::path& destination,
                          const progress_callback& progress_cb, const expected_file& expected) {
  bool local_failure = false;  // a source failed on our side (no file could be written)
  for (const auto& url : sources) {
    platform::atomic_file out(destination);
    if (!out.state().ok()) {
      local_failure = true;  // no place for the file: nothing can be delivered
      continue;
    }
    md5_digest digest;
    std::uint64_t written = 0, total = 0;
    bool write_failed = false;
    // The body is written and reported in whole pieces of DOWNLOAD_PIECE
    // bytes (the last one shorter), whatever sizes the transfer hands over,
    // so the progress texts step in the same quarter-megabyte pieces on
    // every connection.
    std::string piece;
    piece.reserve(DOWNLOAD_PIECE);
    auto flush_piece = [&]() {
      if (piece.empty()) return true;
      if (!out.write(piece).ok()) return false;
      digest.update(piece.data(), piece.size());
      written += piece.size();
      piece.clear();
      if (progress_cb) progress_cb(written, total);
      return true;
    };
    platform::http_request req;
    req.url = url;
    req.connect_timeout_s = DOWNLOAD_TIMEOUT_S;
    req.idle_timeout_s = DOWNLOAD_TIMEOUT_S;
    req.follow_redirects = true;  // storage endpoints may hand the file over elsewhere; it is verified anyway
    req.on_data = [&](std::string_view chunk) {
      while (!chunk.empty()) {
        std::size_t take = std::min<std::size_t>(chunk.size(), DOWNLOAD_PIECE - piece.size());
        piece.append(chunk.data(), take);
        chunk.remove_prefix(take);
        if (piece.size() == DOWNLOAD_PIECE && !flush_piece()) {
          write_failed = true;
          return false;
        }
      }
      return true;
    };
    req.on_progress = [&](std::uint64_t, std::uint64_t t) { total = t; };
    auto resp = platform::http_send(req);
    if (write_failed) local_failure = true;
    if (!resp.replied() || resp.status != 200 || write_failed) continue;  // `out` is discarded
    if (!flush_piece()) {
      local_failure = true;
      continue;
    }
    if (!matches(written, digest.hex(), expected)) return download_result::failed_check;
    if (!out.commit().ok()) {
      local_failure = true;
      continue;
    }
    return download_result::placed;
  }
  return local_failure ? download_result::cannot_write : download_result::not_delivered;
}

std::string approx_size_text(std::uint64_t bytes) {
  const double k = 1024.0, v = static_cast<double>(bytes);
  char out[32];
  if (v >= k * k * k) {
    std::snprintf(out, sizeof out, "%.1f", v / (k * k * k));
    std::string g = out;
    if (g.size() > 2 && g.compare(g.size() - 2, 2, ".0") == 0) g.erase(g.size() - 2);
    return g + "G";
  }
  if (v >= k * k) return std::to_string(static_cast<std::uint64_t>(v / (k * k) + 0.5)) + "M";
  return std::to_string(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(v / k + 0.5))) + "K";
}

bool provision_engine_dir(const provision_config& config, const status_callback& status_cb) {
  auto has_gpu = [&config] { return config.has_gpu ? config.has_gpu() : _has_nvidia_driver(); };
  const std::string name = has_gpu() ? "YanlanAPI" : "YanlanAPI_cpu";
  const fs::path dir = _engine_dir(config.base, config.drive_roots, name);
  if (dir != config.base / name) {
    status_cb("检测到中文安装路径，自动使用英文引擎目录 ...");
    _deploy_engine_to(dir, config.base);
  }
  status_cb(std::string("引擎: ") + (has_gpu() ? "CUDA" : "CPU"));
  const auto search = local_search_dirs(config.drive_roots);

  if (config.model) {
    fs::path target = dir / MODEL_NAME;
    // A cut-off download of an earlier run would otherwise stay on the disk for good.
    platform::atomic_file::remove_leftovers(target);
    if (!_model_ok(target, *config.model)) {
      if (auto local = _find_local_file(search, MODEL_NAME, *config.model)) {
        status_cb("检测到本地有匹配模型，直接复制（不重新下载）...");
        if (auto s = _copy_big(*local, target, copy_progress(MODEL_NAME, status_cb), config.model); !s.ok()) {
          status_cb(failure_text(s.message()));
          return false;
        }
      } else {
        status_cb("下载模型 Yanlan.enc（约" + approx_size_text(config.model->size) + "，首次需等）...");
        if (auto why = fetch_into(dir, MODEL_NAME, config.model_urls, status_cb, *config.model)) {
          status_cb(*why == fetch_failure::failed_check ? "下载的模型校验不通过（损坏或不完整），请重试或检查网络"
                                                        : fetch_failure_text("模型下载失败", *why, dir));
          return false;
        }
      }
    }
  }

  for (const auto& lib : _cuda_missing(dir, has_gpu())) {
    const expected_file* expected = nullptr;
    for (const auto& [n, e] : config.cuda_expected) {
      if (n == lib) expected = &e;
    }
    if (!expected) continue;  // no release values configured: nothing to verify against
    fs::path target = dir / lib;
    // A cut-off download of an earlier run would otherwise stay on the disk for good.
    platform::atomic_file::remove_leftovers(target);
    std::optional<fs::path> local;
    for (const auto& d : search) {
      fs::path p = d / lib;
      if (file_size_or_zero(p) >= CUDA_MIN_BYTES && _model_ok(p, *expected)) {
        local = p;
        break;
      }
    }
    if (local) {
      status_cb("检测到本地已有 " + lib + "，直接复制...");
      if (auto s = _copy_big(*local, target, copy_progress(lib, status_cb), *expected); !s.ok()) {
        status_cb(failure_text(s.message()));
        return false;
      }
      continue;
    }
    status_cb("下载 " + lib + " ...");
    std::vector<std::string> urls;
    for (const auto& t : config.cuda_url_templates) urls.push_back(fill_template(t, lib));
    if (auto why = fetch_into(dir, lib, urls, status_cb, *expected)) {
      status_cb(fetch_failure_text(lib + " 下载失败", *why, dir));
      return false;
    }
  }
  return true;
}

std::string failure_text(const std::string& error) {
  std::u32string t = text::from_utf8(error);
  if (t.size() > 50) t.resize(50);
  return "准备失败: " + text::to_utf8(t);
}

}  // namespace scriv::launcher
