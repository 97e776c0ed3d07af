/*
 * Holds the one shared error for an absent southbound side, built on first call.
 */
#include "internal/manager/service/ports.h"

namespace zv::api {

const Error& ErrSouthboundUnavailable() {
  static const Error e("southbound not available");
  return e;
}

}  // namespace zv::api
