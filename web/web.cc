#include "web/web.h"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace zv::web {

namespace http = boost::beast::http;

Tree::Tree(const std::vector<File>& files) {
  for (const File& f : files) {
    files_.emplace(std::string(f.path), f);
    for (size_t slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1)) {
      dirs_.emplace(f.path.substr(0, slash));
    }
  }
}

const File* Tree::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool Tree::IsDir(std::string_view path) const { return path.empty() || dirs_.contains(path); }

namespace detail {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace detail

namespace {

constexpr std::string_view kNotBuiltPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>zelvani</title></head>\n"
    "<body>\n"
    "<h1>The zelvani dashboard is not built</h1>\n"
    "<p>The API is up and running, but this manager was built without the web console. "
    "Build the console (<code>npm ci &amp;&amp; npm run build</code> in <code>web/</code>, "
    "which the CMake build does when node and npm are installed and ZV_WEB is ON) and "
    "rebuild the manager.</p>\n"
    "</body>\n"
    "</html>\n";

// The platform's plain error answer: the text and a newline.
void PlainError(api::ResponseWriter& w, unsigned status, std::string_view text) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// A refusal of the handler's own (404, 405): not a file, so it is checked again every time.
void Refuse(api::ResponseWriter& w, unsigned status, std::string_view text) {
  w.header().set(http::field::cache_control, "no-cache");
  PlainError(w, status, text);
}

std::string_view ContentType(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// A strong validator of a file's bytes (FNV-1a, 64 bits).
std::string ETagOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[19];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, h, 16);
  (void)ec;
  return "\"" + std::string(buf, end) + "\"";
}

// Whether an If-None-Match or If-Range list names `etag` ("*" names every one).
bool EtagListMatches(std::string_view list, std::string_view etag) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == ',' || list[i] == '\t')) ++i;
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view tag = list.substr(i, j - i);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    i = j + 1;
  }
  return false;
}

struct Range {
  size_t first, last;  // inclusive
};

// One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" over `size` bytes. nullopt: no
// usable single range (ignored: the whole file goes out); `unsatisfiable` when the one range
// lies wholly past the end.
std::optional<Range> ParseRange(std::string_view spec, size_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!spec.starts_with("bytes=")) return std::nullopt;
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, uint64_t* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, &y)) return std::nullopt;
    if (y == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    if (size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    return Range{y >= size ? 0 : size - static_cast<size_t>(y), size - 1};
  }
  if (!num(a, &x)) return std::nullopt;
  if (!b.empty() && (!num(b, &y) || y < x)) return std::nullopt;
  if (x >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  size_t last = b.empty() || y >= size ? size - 1 : static_cast<size_t>(y);
  return Range{static_cast<size_t>(x), last};
}

class FileHandler {
 public:
  explicit FileHandler(const Tree& tree) : tree_(tree) {
    for (const auto& [path, f] : tree.files()) etags_.emplace(path, ETagOf(f.data));
    index_ = tree.Find("index.html");
  }

  void operator()(api::ResponseWriter& w, api::Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") {
      Refuse(w, 405, "method not allowed");
      return;
    }
    if (index_ == nullptr) {
      w.header().set(http::field::content_type, "text/html; charset=utf-8");
      w.header().set(http::field::cache_control, "no-store");
      w.WriteHeader(503);
      w.Write(kNotBuiltPage);
      return;
    }
    // The cleaned path is checked too, so that "//api/x" or "/./api/x" cannot reach the
    // console page either.
    const std::string p = detail::CleanPath(req.path);
    if (req.path.starts_with("/api/") || p.starts_with("/api/")) {
      Refuse(w, 404, "404 page not found");
      return;
    }
    if (p == "/" || p == "/index.html") {
      ServeEntry(w, req);
      return;
    }
    std::string_view rel = std::string_view(p).substr(1);
    if (const File* f = tree_.Find(rel)) {
      w.header().set(http::field::cache_control, p.starts_with("/assets/")
                                                     ? "public, max-age=31536000, immutable"
                                                     : "no-cache");
      req.path = p;
      Serve(w, req, *f);
      return;
    }
    size_t slash = p.rfind('/');
    if (p.find('.', slash) != std::string::npos) {
      Refuse(w, 404, "404 page not found");
      return;
    }
    ServeEntry(w, req);
  }

 private:
  void ServeEntry(api::ResponseWriter& w, api::Request& req) const {
    w.header().set(http::field::cache_control, "no-cache");
    req.path = "/";
    Serve(w, req, *index_);
  }

  // The file server's answer: 200 with the file, 206 with one range, 304 when the client's
  // copy is current, 416 for a range past the end.
  void Serve(api::ResponseWriter& w, const api::Request& req, const File& f) const {
    const std::string& etag = etags_.at(std::string(f.path));
    auto& h = w.header();
    h.set(http::field::content_type, ContentType(f.path));
    h.set(http::field::accept_ranges, "bytes");
    h.set(http::field::etag, etag);
    if (auto inm = req.header.find(http::field::if_none_match); inm != req.header.end()) {
      if (EtagListMatches(inm->value(), etag)) {
        h.erase(http::field::content_type);
        w.WriteHeader(304);
        return;
      }
    }
    auto range = req.header.find(http::field::range);
    bool use_range = range != req.header.end();
    if (use_range) {
      // A range whose If-Range names another version gets the whole file.
      if (auto ir = req.header.find(http::field::if_range); ir != req.header.end()) {
        use_range = ir->value() == etag;
      }
    }
    if (use_range) {
      bool unsatisfiable = false;
      std::optional<Range> r = ParseRange(range->value(), f.data.size(), &unsatisfiable);
      if (unsatisfiable) {
        h.set(http::field::content_range, "bytes */" + std::to_string(f.data.size()));
        PlainError(w, 416, "invalid range: failed to overlap");
        return;
      }
      if (r) {
        h.set(http::field::content_range, "bytes " + std::to_string(r->first) + "-" +
                                              std::to_string(r->last) + "/" +
                                              std::to_string(f.data.size()));
        w.WriteHeader(206);
        w.Write(f.data.substr(r->first, r->last - r->first + 1));
        return;
      }
    }
    w.WriteHeader(200);
    w.Write(f.data);
  }

  const Tree& tree_;
  std::map<std::string, std::string, std::less<>> etags_;
  const File* index_ = nullptr;
};

}  // namespace

api::Handler Handler(const Tree& tree) {
  auto h = std::make_shared<const FileHandler>(tree);
  return [h](api::ResponseWriter& w, api::Request& req) { (*h)(w, req); };
}

}  // namespace zv::web
