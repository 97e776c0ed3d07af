#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zv::cli {

// Where zv finds the manager and what it sends there.
struct Config {
  std::string url;     // the manager's base address, without a trailing "/"
  std::string token;   // the API token
  std::string domain;  // the default domain of new links; empty: the manager's default
};

// Maps an environment variable's name to its value, "" when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// The configuration, highest precedence first: ZV_URL, ZV_TOKEN, ZV_DOMAIN; the file
// .config/zelvani/zv.yaml under `home` (keys url, token, domain; others ignored); for the
// token only, the trimmed content of .config/zelvani/admin-token under `home`; the default
// address http://127.0.0.1:10290. An empty `home` reads no file; an unreadable file is
// skipped. A zv.yaml that others may read gives a warning line on `err` (used all the same).
// Errors: "parse .config/zelvani/zv.yaml: <fault>", and "no API token: ..." when no token
// was found.
Result<Config> LoadConfig(const EnvLookup& env, const std::string& home, std::ostream& err);

}  // namespace zv::cli
