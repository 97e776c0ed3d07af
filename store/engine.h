#pragma once

// The generic entity store. Every behaviour of the five entity families is written once,
// in store/detail/*.cc, on an entity's runtime description (detail::EntityInfo: its schema
// declaration, the accessors of its record and how records are made and listed). The
// templates here are thin typed shells over that core: their one-line forwarders keep a
// column of another entity or a value of another type from compiling. Each entity adds only
// its record struct, its traits and façade types that carry the given names.
//
// Each entity's per-column code is written by scripts/gen_store.py from its one column list
// in store/schema/columns.txt, into the build tree (gen/store/...): its schema declaration,
// its record `struct Foo` and traits `FooEntity` with one handle per column
// (store/foo_record.h), the façades with their named setters (store/foo.h), the entity
// directory store/foo/foo.h with the table's names, enumerations and predicates, and the
// bodies of all entities in store/entities.cc. The façades derive from the templates below; each
// named setter is a forwarder to a generic one (`Set`, `SetNillable`, `Clear`, `Add`, `Append`; on
// upserts `SetValue`, `UpdateValue`, `ClearValue`, `AddValue`; on the change set `Set`,
// `Get`, `Old`, `Reset`, `Clear`, `Cleared`, `Add`, `Added`), declared in the header and
// defined once in that source, so that a caller compiles none of them.
//
// How to add a column: one line in columns.txt. How to add an entity `Foo`: its block in
// columns.txt, its stem and folder in the generated list of store/CMakeLists.txt, its lists
// of hooks and interceptors (store/runtime.h), its member of Client and Tx and its include
// in store/client.h and store/store.h, and a Family<FooEntity> in the typed suite of
// store/family_pgtest.cc and a place in the handle test's list.
//
// The engine lives in store/detail/, one header per concern with the core's sources beside
// them: info.h (the runtime description), field.h (column handles), scan.h, record.h (text
// and JSON forms), runners.h (hooks and interceptors), write_errors.h, mutation.h (the
// change set), create.h, upsert.h, query.h (with GroupBy and Select), update.h, delete.h
// and entity_client.h; mutation.cc, create.cc, write.cc and read.cc. Beside them:
// store/runtime.h (Config, Mutation, Hook, Interceptor), store/errors.h, store/order.h
// (Asc, Desc, Sum, As), store/sql.h (the statement builder) and store/graph.h (the
// statements over a driver).

#include "store/detail/create.h"
#include "store/detail/delete.h"
#include "store/detail/entity_client.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/detail/mutation.h"
#include "store/detail/query.h"
#include "store/detail/record.h"
#include "store/detail/runners.h"
#include "store/detail/scan.h"
#include "store/detail/update.h"
#include "store/detail/upsert.h"
#include "store/detail/write_errors.h"
