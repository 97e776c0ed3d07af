#include "internal/pg/pg.h"

#include <libpq-fe.h>

namespace zv::pg {
}  // namespace zv::pg
