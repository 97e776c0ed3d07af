// zv, the command-line client of the manager's REST API.

#include <curl/curl.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zv/commands.h"
#include "cmd/zv/config.h"
#include "internal/base/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version come before the configuration, so they work without a token; every
  // argument counts, also one that stands as a flag's value.
  for (const std::string& a : args) {
    if (a == "--version") {
      std::cout << "zv " << zv::kVersion << "\n";
      return 0;
    }
    if (a == "-h" || a == "--help" || a == "help") {
      zv::cli::Usage(std::cout);
      return 0;
    }
  }
  auto env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
  auto cfg = zv::cli::LoadConfig(env, env("HOME"), std::cerr);
  if (!cfg.ok()) {
    std::cerr << "zv: " << cfg.error().message() << "\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int code = zv::cli::Run(std::move(args), std::cout, std::cerr, *cfg);
  std::cout.flush();
  curl_global_cleanup();
  return code;
}
