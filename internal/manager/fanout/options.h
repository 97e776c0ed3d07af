#pragma once

#include <cstddef>

#include "internal/base/time.h"

namespace zv::fanout {

struct Options {
  // The deadline of one push of changed codes: dialling the node, reading the catalog and
  // the node statements together. A full reconcile, whose size has no bound, gives it to
  // each of its steps instead (the dial, each catalog page, each node statement, the
  // commit). Zero or less means 10 s.
  Duration node_timeout{};
  // The wait after the first failed push (zero: 1 s), doubled after each further failure up
  // to `retry_max` (zero: 60 s).
  Duration retry_min{};
  Duration retry_max{};
  // Links per catalog page and per upsert statement of a full reconcile; zero means 25,000.
  size_t reconcile_page_rows = 0;
  // How often a worker probes its node when nothing else has reached it, and how often it
  // looks at the node while it waits out a back-off (zero: 1 s).
  Duration probe_every{};
};

// Options with the zero values replaced by their defaults.
Options WithDefaults(Options opts);

}  // namespace zv::fanout
