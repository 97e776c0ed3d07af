#pragma once

#include <ostream>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/manager/importer/importer.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/ports.h"
#include "store/client.h"

namespace zv::importer {

struct FileParams {
  std::string path;
  bool as_json = false;
  Options opts;
};

// The one-shot import of the export file at p.path: parses it, imports it and writes the
// report to `out`. Unless it is a dry run, `fanout` (when given) runs beside the import on a
// thread of its own: at most 5 s are waited for it to start, the nodes are refreshed first
// and given at most 30 s to settle afterwards, all three only logged at warn when they fail.
// Gives 3 when the report counts invalid links, else 0. Errors (the report is not written):
// "open <path>: <cause>", Parse's, Import's, a failed write of the report.
Result<int> RunFile(const Context& ctx, const FileParams& p, std::ostream& out,
                    const store::Client& client, const service::Links& links, Fanout* fanout,
                    const log::Logger& log);

}  // namespace zv::importer
