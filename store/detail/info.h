#pragma once

// The runtime description of an entity: its declaration, the accessors of its record's
// columns and how its records are made and listed. The builders' logic (store/detail/*.cc)
// works on this description alone; the typed headers make one per entity with Info<E>().

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/field.h"
#include "store/runtime.h"
#include "store/schema/schema.h"
#include "store/value.h"

namespace zv::store::sql {
class Selector;
struct SelectList;
}  // namespace zv::store::sql

namespace zv::store::detail {

// One condition on the statement under construction (the body of a predicate).
using PredFn = std::function<void(sql::Selector&)>;

// Records are reached through untyped pointers; lists of records are std::vector<Record>
// held in a std::any. Each entity has one description for the life of the program.
struct EntityInfo {
  const schema::Entity* decl = nullptr;
  std::vector<bool (*)(void*, const Value&)> assign;   // by column position; false: other type
  std::vector<bool (*)(void*, Value&)> assign_moving;  // assign, moving out of the value
  std::vector<Value (*)(const void*)> get;
  std::any (*new_record)(const Config&) = nullptr;  // one record on the configuration
  void* (*record)(std::any&) = nullptr;             // the record an any of new_record holds
  std::any (*new_list)(size_t n, const Config&) = nullptr;
  void* (*at)(std::any& list, size_t i) = nullptr;
  void* (*append)(std::any& list, const Config&) = nullptr;
  size_t (*size)(const std::any& list) = nullptr;
  std::any (*take)(std::any& list, size_t i) = nullptr;        // moves record i out of the list
  std::any (*copy)(const std::any& list, size_t i) = nullptr;  // a copy of record i
  void (*reset)(void* rec, const Config&) = nullptr;  // a fresh record on the configuration
  SelectValues* (*selected)(void* rec) = nullptr;
  Config* (*config)(void* rec) = nullptr;
  const std::type_info* record_type = nullptr;
  const std::type_info* list_type = nullptr;
  const std::type_info* mutation_type = nullptr;
  std::vector<Hook> Hooks::*hooks = nullptr;
  std::vector<InterceptorPtr> Inters::*inters = nullptr;
  bool bulk_as_arrays = false;
  // "table"."column" of every column in column order, made once: a read of whole records
  // selects these.
  std::shared_ptr<const sql::SelectList> qualified_columns;
  // Through the entity's own query and client, so that interceptors see its query type.
  Result<std::vector<int64_t>> (*ids)(const Context&, const Config&,
                                      const std::vector<PredFn>&) = nullptr;
  Result<std::any> (*get_by_id)(const Context&, const Config&, int64_t) = nullptr;
};

// Whether entity E sends its bulk inserts as one array per column (E::kBulkAsArrays).
template <class E>
constexpr bool BulkAsArrays() {
  if constexpr (requires { E::kBulkAsArrays; }) {
    return E::kBulkAsArrays;
  } else {
    return false;
  }
}

// The columns of `decl` qualified by its table, in column order.
std::shared_ptr<const sql::SelectList> QualifiedColumns(const schema::Entity& decl);

template <auto P>
bool AssignErased(void* rec, const Value& v) {
  return AssignMember(static_cast<typename MemberPtr<P>::Record*>(rec)->*P, v);
}
template <auto P>
bool TakeErased(void* rec, Value& v) {
  return TakeMember(static_cast<typename MemberPtr<P>::Record*>(rec)->*P, v);
}
template <auto P>
Value GetErased(const void* rec) {
  return ToValue(static_cast<const typename MemberPtr<P>::Record*>(rec)->*P);
}

// The description of entity E. Each entity declares its specialization beside its traits
// and defines it in its own source with MakeInfo, so that it is compiled once.
template <class E>
const EntityInfo& Info();

// The description of entity E, from its traits and façades.
template <class E>
EntityInfo MakeInfo() {
  using Rec = typename E::Record;
  using List = std::vector<Rec>;
  EntityInfo i;
  i.decl = &E::Decl();
  std::apply(
      [&](const auto&... f) {
        i.assign = {&AssignErased<std::decay_t<decltype(f)>::kMember>...};
        i.assign_moving = {&TakeErased<std::decay_t<decltype(f)>::kMember>...};
        i.get = {&GetErased<std::decay_t<decltype(f)>::kMember>...};
      },
      E::kColumns);
  i.new_record = [](const Config& c) {
    Rec r{};
    r.config = c;
    return std::any(std::move(r));
  };
  i.record = [](std::any& a) -> void* { return std::any_cast<Rec>(&a); };
  i.new_list = [](size_t n, const Config& c) {
    List l(n);
    for (Rec& r : l) r.config = c;
    return std::any(std::move(l));
  };
  i.at = [](std::any& l, size_t n) -> void* { return &(*std::any_cast<List>(&l))[n]; };
  i.append = [](std::any& l, const Config& c) -> void* {
    Rec& r = std::any_cast<List>(&l)->emplace_back();
    r.config = c;
    return &r;
  };
  i.size = [](const std::any& l) { return std::any_cast<List>(&l)->size(); };
  i.take = [](std::any& l, size_t n) { return std::any(std::move((*std::any_cast<List>(&l))[n])); };
  i.copy = [](const std::any& l, size_t n) { return std::any((*std::any_cast<List>(&l))[n]); };
  i.reset = [](void* r, const Config& c) {
    Rec& rec = *static_cast<Rec*>(r);
    rec = Rec{};
    rec.config = c;
  };
  i.selected = [](void* r) { return &static_cast<Rec*>(r)->select_values; };
  i.config = [](void* r) { return &static_cast<Rec*>(r)->config; };
  i.record_type = &typeid(Rec);
  i.list_type = &typeid(List);
  i.mutation_type = &typeid(typename E::Mutation);
  i.hooks = E::kHooks;
  i.inters = E::kInters;
  i.bulk_as_arrays = BulkAsArrays<E>();
  i.qualified_columns = QualifiedColumns(*i.decl);
  i.ids = [](const Context& ctx, const Config& c, const std::vector<PredFn>& ps) {
    auto q = typename E::Client(c).Query();
    for (const PredFn& p : ps) q.Where(typename E::Predicate(p));
    return q.IDs(ctx);
  };
  i.get_by_id = [](const Context& ctx, const Config& c, int64_t id) -> Result<std::any> {
    ZV_ASSIGN_OR_RETURN(Rec r, typename E::Client(c).Get(ctx, id));
    return std::any(std::move(r));
  };
  return i;
}

// The T an untyped result holds (a record, a list of records).
template <class T>
Result<T> Take(Result<std::any> r) {
  if (!r.ok()) return r.error();
  return std::any_cast<T>(std::move(*r));
}

}  // namespace zv::store::detail
