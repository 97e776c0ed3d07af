// The manager: start-up, the one-shot modes, serving with the southbound loop beside it, and
// shutdown. Exit codes: 0 success, 1 start-up, serve or one-shot failure, 2 flags or
// configuration, 3 an import that met invalid links.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "cmd/manager/app.h"
#include "cmd/manager/signals.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/version.h"
#include "internal/manager/config/config.h"

namespace zv::manager {
namespace {

// Ends the process at once, without running destructors: the paths that leave threads or
// the database client behind.
[[noreturn]] void ExitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// How long pushes still pending after serving may take before the southbound loop stops.
constexpr auto kSouthboundFlushTimeout = std::chrono::seconds(10);

struct Flags {
  bool version = false;
  std::string bootstrap_token;
  bool hash_password = false;
  std::string import_yourls;
  bool dry_run = false;
  std::string import_tracking;
  std::string import_node_name;
  bool json = false;
};

int Main(int argc, char** argv) {
  Flags f;
  flags::FlagSet fs("manager");
  fs.BoolVar(&f.version, "version", false, "print version and exit");
  fs.StringVar(&f.bootstrap_token, "bootstrap-token", "",
               "mint an all-scopes API token with this NAME, print it once to stdout, and exit");
  fs.BoolVar(&f.hash_password, "hash-password", false,
             "read a password from stdin and print its argon2id hash (for auth.static), then "
             "exit");
  fs.StringVar(&f.import_yourls, "import-yourls", "",
               "import a YOURLS export (scripts/yourls-export.sh JSON) into the catalog, fan it "
               "out, print a report, and exit");
  fs.BoolVar(&f.dry_run, "dry-run", false, "with -import-yourls: report only, write nothing");
  fs.StringVar(&f.import_tracking, "import-tracking", "full",
               "with -import-yourls: tracking level for imported links (none|counter|full)");
  fs.StringVar(&f.import_node_name, "import-node-name", "yourls",
               "with -import-yourls: ClickAgg node label for the imported history");
  fs.BoolVar(&f.json, "json", false, "with -import-yourls: print the report as JSON");
  if (auto r = fs.Parse(argc, argv); !r.ok()) {
    if (Is(r.error(), flags::ErrHelp())) {
      fs.PrintUsage(std::cerr);
      return 0;
    }
    std::cerr << r.error().message() << '\n';
    fs.PrintUsage(std::cerr);
    return 2;
  }

  if (f.version) {
    std::cout << "zelvani-manager " << kVersion << '\n';
    return 0;
  }
  if (f.hash_password) {
    if (auto r = HashPassword(std::cin, isatty(STDIN_FILENO) == 1, std::cout, std::cerr); !r.ok()) {
      std::cerr << "hash-password: " << r.error().message() << '\n';
      return 1;
    }
    return 0;
  }

  auto cfg = config::Load();
  if (!cfg.ok()) {
    std::cerr << "config: " << cfg.error().message() << '\n';
    return 2;
  }
  log::Logger logger = NewLogger(cfg->log.level, cfg->log.format);
  log::SetDefault(logger);
  logger.Info("zelvani-manager starting", {{"version", kVersion},
                                           {"listen", cfg->listen},
                                           {"driver", cfg->database.driver},
                                           {"auth", cfg->auth.mode}});

  std::unique_ptr<SignalContext> signals = NewSignalContext();
  const Context& ctx = signals->ctx();

  auto built = NewApp(ctx, *cfg, logger);
  if (!built.ok()) {
    logger.Error("startup", {{"err", built.error()}});
    ExitNow(1);
  }
  std::unique_ptr<App> app = std::move(built).value();
  auto close_client = [&] {
    if (auto r = app->Close(); !r.ok()) logger.Warn("close", {{"err", r.error()}});
  };

  if (!f.bootstrap_token.empty()) {
    if (auto r = app->BootstrapToken(ctx, f.bootstrap_token, std::cout); !r.ok()) {
      logger.Error("bootstrap token", {{"err", r.error()}});
      ExitNow(1);
    }
    close_client();
    signals.reset();
    return 0;
  }

  if (!f.import_yourls.empty()) {
    auto code = app->ImportYOURLS(ctx, f.import_yourls, f.json, std::cout, f.dry_run,
                                  f.import_tracking, f.import_node_name, "");
    if (!code.ok()) {
      logger.Error("import-yourls", {{"err", code.error()}});
      ExitNow(1);
    }
    ExitNow(*code);
  }

  // The southbound loop has a context of its own that ends only after serving: a change
  // committed while the server drains still reaches the nodes before the loop stops.
  auto [sb_ctx, stop_southbound] = WithCancel(Context::Background());
  std::jthread southbound([&, sb_ctx = sb_ctx] { app->southbound->Run(sb_ctx); });
  // The listing's indexes are built beside serving: on a large catalog that takes longer
  // than start-up may.
  auto [index_ctx, stop_indexes] = WithCancel(Context::Background());
  std::jthread indexes([&, index_ctx = index_ctx] { app->BuildListingIndexes(index_ctx); });
  if (auto r = Serve(ctx, cfg->listen, app->router, logger, std::chrono::seconds(30),
                     cfg->trusted_proxies);
      !r.ok()) {
    logger.Error("serve", {{"err", r.error()}});
    ExitNow(1);
  }
  {
    auto [flush_ctx, cancel_flush] = WithTimeout(Context::Background(), kSouthboundFlushTimeout);
    if (auto r = app->southbound->Flush(flush_ctx); !r.ok()) {
      logger.Warn("southbound flush", {{"err", r.error()}});
    }
    cancel_flush();
  }
  stop_indexes();
  indexes.join();
  stop_southbound();
  southbound.join();
  close_client();
  signals.reset();
  return 0;
}

}  // namespace
}  // namespace zv::manager

int main(int argc, char** argv) { return zv::manager::Main(argc, argv); }
