#pragma once

#include "internal/manager/nodeclient/nodeclient.h"
#include "store/link_record.h"

namespace zv::nodeclient {

// The node row of a link: its code in node form, its target URL, expiry, fallback URL and
// tracking level. Nothing else of the link goes to nodes.
Row RowFromLink(const store::Link& link);

}  // namespace zv::nodeclient
