#include "internal/pg/conninfo.h"

#include <libpq-fe.h>

namespace zv::pg {
}  // namespace zv::pg
