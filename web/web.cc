#include "web/web.h"

#include <array>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <cstdint>
#include <iterator>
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

// The encodings that the build may keep beside a file, in the order the handler prefers them
// when the client weighs them alike: brotli is the smaller.
struct Encoding {
  std::string_view name;    // as in Content-Encoding
  std::string_view suffix;  // of the sibling file that holds the encoded bytes
};
constexpr Encoding kEncodings[] = {{"br", ".br"}, {"gzip", ".gz"}};
constexpr size_t kIdentity = std::size(kEncodings);

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of a "q=" parameter in thousandths, or -1 when it is malformed.
int Weight(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
  int whole = q[0] - '0';
  int frac = 0;
  size_t digits = 0;
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return -1;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return -1;
      frac = frac * 10 + (c - '0');
      ++digits;
    }
  }
  for (; digits < 3; ++digits) frac *= 10;
  int w = whole * 1000 + frac;
  return w > 1000 ? -1 : w;
}

// The weights that an Accept-Encoding value gives each of kEncodings and identity (index
// kIdentity), in thousandths; 0 is "not acceptable". Without the field only identity is
// taken, as most servers do. "*" stands for every coding the value does not name; identity
// is acceptable unless the value refuses it, by name or through "*".
std::array<int, kIdentity + 1> Weights(const http::fields& header) {
  std::array<int, kIdentity + 1> w{};
  w[kIdentity] = 1;
  auto field = header.find(http::field::accept_encoding);
  if (field == header.end()) return w;
  std::array<bool, kIdentity + 1> named{};
  int star = -1;
  std::string_view list = field->value();
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    if (coding.empty()) continue;
    int weight = 1000;
    while (semi != std::string_view::npos) {
      std::string_view rest = item.substr(semi + 1);
      semi = rest.find(';');
      std::string_view param = Trim(rest.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        weight = Weight(Trim(param.substr(2)));
      }
      item = rest;
    }
    if (weight < 0) continue;  // a malformed weight: the entry counts for nothing
    if (coding == "*") {
      star = weight;
      continue;
    }
    for (size_t i = 0; i <= kIdentity; ++i) {
      std::string_view name = i == kIdentity ? std::string_view("identity") : kEncodings[i].name;
      if (IEquals(coding, name) || (name == "gzip" && IEquals(coding, "x-gzip"))) {
        w[i] = weight;
        named[i] = true;
      }
    }
  }
  for (size_t i = 0; i <= kIdentity; ++i) {
    if (!named[i] && star >= 0) w[i] = star;
  }
  return w;
}

class FileHandler {
 public:
  explicit FileHandler(const Tree& tree) : tree_(tree) {
    for (const auto& [path, f] : tree.files()) {
      if (IsEncodedSibling(path)) continue;
      Representations& r = files_[path];
      r.body[kIdentity] = &f;
      r.etag[kIdentity] = ETagOf(f.data);
      for (size_t i = 0; i < kIdentity; ++i) {
        if (const File* enc = tree.Find(path + std::string(kEncodings[i].suffix))) {
          r.body[i] = enc;
          // The tag of the bytes as sent, so that a cache keeps one entry per encoding and a
          // range of copies that another build compressed otherwise never matches If-Range.
          const std::string etag = ETagOf(enc->data);
          r.etag[i] =
              etag.substr(0, etag.size() - 1) + "-" + std::string(kEncodings[i].name) + "\"";
          r.encoded = true;
        }
      }
    }
    index_ = Lookup("index.html");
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
    if (const Representations* f = Lookup(std::string_view(p).substr(1))) {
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
  // One file as it can be sent: its own bytes and those of the encoded siblings that the
  // build kept beside it (index kIdentity is the file itself; a missing encoding is null).
  struct Representations {
    std::array<const File*, kIdentity + 1> body{};
    std::array<std::string, kIdentity + 1> etag;
    bool encoded = false;
  };

  // "x.js.br" beside "x.js" is an encoding of that file, not a file of its own.
  bool IsEncodedSibling(std::string_view path) const {
    for (const Encoding& e : kEncodings) {
      if (path.ends_with(e.suffix) &&
          tree_.Find(path.substr(0, path.size() - e.suffix.size())) != nullptr) {
        return true;
      }
    }
    return false;
  }

  const Representations* Lookup(std::string_view path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
  }

  void ServeEntry(api::ResponseWriter& w, api::Request& req) const {
    w.header().set(http::field::cache_control, "no-cache");
    req.path = "/";
    Serve(w, req, *index_);
  }

  // The file server's answer in the best encoding that the request accepts: 200 with the
  // bytes, 206 with one range of them, 304 when the client's copy of that encoding is
  // current, 416 for a range past their end. Ranges and validators are those of the bytes
  // sent, so each encoding has a tag of its own.
  void Serve(api::ResponseWriter& w, const api::Request& req, const Representations& f) const {
    size_t pick = kIdentity;
    if (f.encoded) {
      const std::array<int, kIdentity + 1> weights = Weights(req.header);
      for (size_t i = 0; i < kIdentity; ++i) {
        if (f.body[i] == nullptr || weights[i] == 0) continue;
        // An encoding weighed like identity is taken; of two weighed alike, the first.
        if (pick == kIdentity ? weights[i] >= weights[kIdentity] : weights[i] > weights[pick]) {
          pick = i;
        }
      }
    }
    const std::string_view data = f.body[pick]->data;
    const std::string& etag = f.etag[pick];
    auto& h = w.header();
    h.set(http::field::content_type, ContentType(f.body[kIdentity]->path));
    h.set(http::field::accept_ranges, "bytes");
    h.set(http::field::etag, etag);
    if (f.encoded) h.set(http::field::vary, "Accept-Encoding");
    if (pick != kIdentity) h.set(http::field::content_encoding, kEncodings[pick].name);
    if (auto inm = req.header.find(http::field::if_none_match); inm != req.header.end()) {
      if (EtagListMatches(inm->value(), etag)) {
        h.erase(http::field::content_type);
        h.erase(http::field::content_encoding);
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
      std::optional<Range> r = ParseRange(range->value(), data.size(), &unsatisfiable);
      if (unsatisfiable) {
        h.erase(http::field::content_encoding);
        h.set(http::field::content_range, "bytes */" + std::to_string(data.size()));
        PlainError(w, 416, "invalid range: failed to overlap");
        return;
      }
      if (r) {
        h.set(http::field::content_range, "bytes " + std::to_string(r->first) + "-" +
                                              std::to_string(r->last) + "/" +
                                              std::to_string(data.size()));
        w.WriteHeader(206);
        w.Write(data.substr(r->first, r->last - r->first + 1));
        return;
      }
    }
    w.WriteHeader(200);
    w.Write(data);
  }

  const Tree& tree_;
  std::map<std::string, Representations, std::less<>> files_;
  const Representations* index_ = nullptr;
};

}  // namespace

api::Handler Handler(const Tree& tree) {
  auto h = std::make_shared<const FileHandler>(tree);
  return [h](api::ResponseWriter& w, api::Request& req) { (*h)(w, req); };
}

}  // namespace zv::web
