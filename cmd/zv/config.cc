/*
 * Builds the client's settings in layers: a built-in URL, then the YAML file in the home
 * directory, then a token file if there is still no token, and last the environment, which
 * overrides them all. Missing or unreadable files are passed over, but a YAML file that was read
 * and does not decode stops the load. The result has a token, or LoadConfig returns an error.
 */
#include "cmd/zv/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <ostream>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/yaml.h"

namespace zv::cli {
namespace {

// Relative to the home directory. Messages print it in this form, so they do not show the home
// path.
constexpr std::string_view kConfigFile = ".config/zelvani/zv.yaml";
constexpr std::string_view kTokenFile = ".config/zelvani/admin-token";

// mode is the whole st_mode, file type included, so users have to mask the bits they want.
struct FileText {
  std::string text;
  mode_t mode = 0;
};

// The content and permission bits of a readable regular file, or nothing.
std::optional<FileText> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileText f;
  struct stat st {};
  // fstat on the open descriptor describes the very file that is read below. A directory can be
  // opened read-only too, and S_ISREG turns it away.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  f.mode = st.st_mode;
  char buf[8192];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read error drops the whole file, so a caller never gets half of its text.
    if (n < 0) ok = false;
    if (n <= 0) break;
    f.text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  return f;
}

// The three keys of zv.yaml, read strictly: the text passes CheckYAML (so no key appears
// twice), the document is a mapping (or empty), and url, token and domain are scalars.
// Other keys are ignored.
Result<Config> DecodeConfig(const std::string& text) {
  Config c;
  ZV_TRY(CheckYAML(text));
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document gives three empty fields, which LoadConfig treats as not set.
    if (root.IsNull()) return c;
    // yaml-cpp counts lines from 0, people from 1.
    auto line = [](const YAML::Node& n) { return n.Mark().line + 1; };
    if (!root.IsMap()) return Errorf("line {}: expected a mapping", line(root));
    for (auto it = root.begin(); it != root.end(); ++it) {
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (!k.IsScalar()) return Errorf("line {}: mapping key must be a scalar", line(k));
      std::string* out = k.Scalar() == "url"      ? &c.url
                         : k.Scalar() == "token"  ? &c.token
                         : k.Scalar() == "domain" ? &c.domain
                                                  : nullptr;
      // Comes before the scalar test, so an unknown key may hold a list or a mapping. "token:"
      // without a value is null and leaves the field empty.
      if (out == nullptr || v.IsNull()) continue;
      if (!v.IsScalar()) return Errorf("line {}: {}: expected a scalar", line(v), k.Scalar());
      *out = v.Scalar();
    }
  } catch (const YAML::Exception& e) {
    return Errorf("line {}: {}", e.mark.line + 1, e.msg);
  }
  return c;
}

}  // namespace

// The order of the steps is the precedence and must stay. Trailing slashes are removed last,
// whatever the source of the URL, because the client appends "/api/v1" to it.
Result<Config> LoadConfig(const EnvLookup& env, const std::string& home, std::ostream& err) {
  Config c{"http://127.0.0.1:10290", "", ""};
  std::vector<std::string> warnings;
  if (!home.empty()) {
    if (auto f = ReadFile(home + "/" + std::string(kConfigFile))) {
      // Any bit for group or others triggers the warning: 0644 & 077 is 044, while 0600 & 077 is
      // 0.
      if ((f->mode & 077) != 0) {
        warnings.push_back(fmt::format("{} is group/world readable; chmod 600 it", kConfigFile));
      }
      Result<Config> file = DecodeConfig(f->text);
      if (!file.ok()) {
        return WrapErrorf(file.error(), "parse {}: {}", kConfigFile, file.error().message());
      }
      for (auto [dst, src] : {std::pair{&c.url, &file->url}, std::pair{&c.token, &file->token},
                              std::pair{&c.domain, &file->domain}}) {
        // An empty value in the file does not erase the built-in URL.
        if (!src->empty()) *dst = *src;
      }
    }
    if (c.token.empty()) {
      if (auto f = ReadFile(home + "/" + std::string(kTokenFile))) {
        c.token = std::string(TrimASCIISpace(f->text));
      }
    }
  }
  for (auto [name, dst] : {std::pair{"ZV_URL", &c.url}, std::pair{"ZV_TOKEN", &c.token},
                           std::pair{"ZV_DOMAIN", &c.domain}}) {
    // A variable set to the empty string counts as unset and cannot clear a value from a file.
    if (std::string v = env(name); !v.empty()) *dst = std::move(v);
  }
  while (!c.url.empty() && c.url.back() == '/') c.url.pop_back();
  // Held back until here, so a file that fails to parse yields only its error.
  for (const std::string& w : warnings) err << "zv: warning: " << w << "\n";
  if (c.token.empty()) {
    return Error(
        "no API token: set ZV_TOKEN, or token: in ~/.config/zelvani/zv.yaml, or "
        "~/.config/zelvani/admin-token");
  }
  return c;
}

}  // namespace zv::cli
