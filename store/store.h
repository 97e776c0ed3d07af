#pragma once

// The entity store in one include: the Client and its transactions, the five entities'
// builders and records, and their entity directories (column names, enumerations and
// predicates).

#include "store/apitoken/apitoken.h"
#include "store/auditevent/auditevent.h"
#include "store/clickagg/clickagg.h"
#include "store/client.h"
#include "store/link/link.h"
#include "store/node/node.h"
