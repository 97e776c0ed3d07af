#include "internal/manager/nodeclient/row_from_link.h"

namespace zv::nodeclient {

Row RowFromLink(const store::Link& link) {
  return Row{NodeCode(link.code), link.target_url, link.expires_at, link.fallback_url,
             std::string(link.tracking.String())};
}

}  // namespace zv::nodeclient
