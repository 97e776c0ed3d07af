#pragma once

// The generic entity store. Every behaviour of the five entity families is written once,
// in store/detail/*.cc, on an entity's runtime description (detail::EntityInfo: its schema
// declaration, the accessors of its record and how records are made and listed). The
// templates here are thin typed shells over that core: their one-line forwarders keep a
// column of another entity or a value of another type from compiling. Each entity adds only
// its record struct, its traits and façade types that carry the given names.
//
// How to add an entity `Foo` (see store/link.h, the complete example):
//  1. Declare its columns in store/schema/schema.cc (kinds, flags, defaults, validators,
//     indexes); the migrator and the column checks pick them up from there.
//  2. In store/foo_record.h: the record `struct Foo` (public members named as the columns,
//     a `Config config` first and `SelectValues select_values` last), forward declarations
//     of the façades, and `struct FooEntity` with
//       - `using Record = Foo; using Mutation = FooMutation; using Create = FooCreate; ...`
//         for every façade (Create, CreateBulk, Upsert, UpsertOne, UpsertBulk, Query,
//         GroupBy, Select, Update, UpdateOne, Delete, DeleteOne, Client), plus
//         `using Predicate = predicate::Foo; using Root = store::Client; using RootTx =
//         store::Tx;` (predicate::Foo is `predicate::Pred<Foo>`, in predicate.h);
//       - `static const schema::Entity& Decl()` (schema::Foo());
//       - `static constexpr auto kHooks = &Hooks::Foo, kInters = &Inters::Foo;`
//       - one handle per column with its member, position (id = 0) and column name:
//         `static constexpr Field<&Foo::name> kName{3, "name"};`, and the list of them all,
//         `static constexpr std::tuple kColumns{kID, ..., kName};`, in column order. The
//         runtime description, the column list and the FieldX names derive from that list;
//         the typed test of store/engine_test.cc checks it against the schema.
//  3. The façades in store/foo.h derive from the templates below and inherit their
//     constructors. One setter mixin (`FooSetters<Base, Self>`) serves the create and both
//     updates and one (`FooUpsertSetters`) the three upserts; each named operation there is
//     a one-line forwarder to a generic one: `Set`, `SetNillable`, `Clear`, `Add` (integer
//     columns), `Append` (JSON lists); on upserts `SetValue`, `UpdateValue`, `ClearValue`,
//     `AddValue`; on the change set `Set`, `Get`, `Old`, `Reset`, `Clear`, `Cleared`,
//     `Add`, `Added`. store/foo.cc defines the record's methods (it includes
//     store/client.h; no entity header includes another).
//  4. The entity directory store/foo/ holds the table's label and name, ValidColumn,
//     enumerations (derived from StringEnum) and the predicates, made with the generic
//     predicates of store/predicate/predicate.h over the handles
//     (`predicate::EQ(FooEntity::kName, v)`). Add it to store/store.h and Client and Tx.
//  5. Add the sources to store/CMakeLists.txt (one library for the whole store) and give
//     the entity a Family<FooEntity> in the typed suite of store/family_pgtest.cc and a
//     place in the handle test's list.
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
