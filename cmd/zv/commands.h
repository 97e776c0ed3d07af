#pragma once

// zv's dispatcher and its ten commands: the command table, the argument re-ordering shared
// by every command with flags, and the failure printer. Handlers return the exit code:
// 0 success, 1 a failed request (or failed bulk items, an unreadable bulk file), 2 usage,
// flag and local input errors.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zv/client.h"
#include "cmd/zv/config.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/time.h"

namespace zv::cli {

// Runs one command: removes every "--json" (JSON mode), picks the command named by the first
// argument and runs it with a 30 s deadline against cfg.url. `in_fd` is standard input.
int Run(std::vector<std::string> args, std::ostream& out, std::ostream& err, const Config& cfg,
        int in_fd = 0);

// The usage text: four header lines and one line per command in name order.
void Usage(std::ostream& out);

// Prints "zv: " and the error (the APIError's text when the chain holds one); returns 1.
int Fail(std::ostream& err, const Error& e);

// The arguments with the flags first (each with its value when `fs` knows it takes one) and
// the positional arguments after a "--", so that flags may follow positionals; everything
// after a "--" in `args` is positional. A value flag that ends `args` is put last without
// the positionals, so that the parser reports its missing value.
std::vector<std::string> Reorder(const flags::FlagSet& fs, const std::vector<std::string>& args);

// The --expires value of create: empty gives none, "+<duration>" now plus the duration in
// the machine's local zone, anything else an RFC 3339 time with seconds and a zone, kept in
// that zone. Errors "--expires: ..." and "--expires: want RFC3339 or +duration: ...".
Result<std::optional<ZonedTime>> ParseExpires(std::string_view text, Time now);

// `s` escaped as one URL path segment, and as a query component (a blank becomes "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// Whether `s` is an absolute http or https URL with a host.
bool ValidTarget(std::string_view s);

}  // namespace zv::cli
