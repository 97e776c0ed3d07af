// The updates, deletes and upserts, the hooks' runner and the errors of refused writes.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/quote.h"
#include "store/detail/delete.h"
#include "store/detail/entity_client.h"
#include "store/detail/runners.h"
#include "store/detail/scan.h"
#include "store/detail/update.h"
#include "store/detail/upsert.h"
#include "store/detail/write_errors.h"
#include "store/errors.h"

namespace zv::store::detail {

// Carries updates and deletes from a change set to SQL, and builds the column actions of an
// upsert's conflict clause. A public save or delete passes its SQL step to WithHooks, which nests
// the hooks around it; the innermost mutator copies a replaced change set into the builder's own
// before the step reads it. Updates fill defaults before the hooks and validate inside the step,
// so values set by hooks are validated too. The step then builds a graph spec, runs it, and turns
// driver errors into the store's error types. Upsert actions are closures that run when the
// statement is built.
Error MapWriteError(const schema::Entity& decl, const Error& err) {
  if (Is(err, graph::ErrNotFound())) return NotFoundError::Make(decl.label);
  if (IsConstraintViolation(err)) return ConstraintError::Make(err);
  return err;
}

// The error is keyed by the bare column, while its text names entity and column, as in "Link.url"
// for column url of an entity named Link.
Error MissingRequired(const schema::Entity& decl, const schema::Field& f) {
  return ValidationError::Make(
      std::string(f.column),
      Prefixed(fmt::format("missing required field \"{}.{}\"", decl.name, f.column)));
}

// The cause is handed to PrefixedWrap as well as quoted in the text.
Error ValidatorFailed(const schema::Entity& decl, const schema::Field& f, const Error& cause) {
  return ValidationError::Make(
      std::string(f.column),
      PrefixedWrap(cause, fmt::format("validator failed for field \"{}.{}\": {}", decl.name,
                                      f.column, cause.message())));
}

// `step` takes no change set: it is expected to read `own`, which is why a replacement has to be
// copied there. Both are captured by reference and must live until Mutate returns.
Result<std::any> WithHooks(const Context& ctx,
                           const std::function<Result<std::any>(const Context&)>& step,
                           MutationCore& own, const std::vector<Hook>& hooks,
                           const std::type_info& want) {
  // Without hooks the step's result is returned as it is, with no check against `want`.
  if (hooks.empty()) return step(ctx);
  MutatorPtr m = std::make_shared<MutateFunc>(
      [&step, &own](const Context& c, Mutation& given) -> Result<std::any> {
        auto* typed = dynamic_cast<MutationCore*>(&given);
        // Descriptions are compared by address, so a change set of another entity is refused even
        // though it is also a MutationCore. Column positions would not match between the two.
        if (typed == nullptr || &typed->info() != &own.info()) {
          return Error(fmt::format("unexpected mutation type {}", TypeName(typeid(given))));
        }
        // Hooks usually hand on the same object; the test avoids copying it onto itself.
        if (typed != &own) own = *typed;
        return step(c);
      });
  // Wrapping runs from last to first, so hooks[0] ends up outermost: with {A, B}, B wraps the
  // step, then A wraps B. The decrement inside the condition lets the unsigned index stop after 0.
  for (size_t i = hooks.size(); i-- > 0;) {
    if (!hooks[i]) return Prefixed(fmt::format("uninitialized hook {}", kRuntimeHint));
    m = hooks[i](m);
  }
  ZV_ASSIGN_OR_RETURN(std::any v, m->Mutate(ctx, own));
  // A hook can return a value of its own instead of the step's, so the type is checked here;
  // callers rely on it when they cast the std::any.
  if (v.type() == want) return v;
  return Error(fmt::format("unexpected node type {} returned from {}", TypeName(v.type()),
                           TypeName(*own.info().mutation_type)));
}

// A write that gives a count of rows, through the hooks.
static Result<int64_t> CountWithHooks(const Context& ctx,
                                      const std::function<Result<int64_t>(const Context&)>& step,
                                      MutationCore& m, const std::vector<Hook>& hooks) {
  // The count is boxed as exactly int64_t, the type that WithHooks is told to expect and the cast
  // below needs.
  auto counted = [&step](const Context& c) -> Result<std::any> {
    ZV_ASSIGN_OR_RETURN(int64_t n, step(c));
    return std::any(n);
  };
  ZV_ASSIGN_OR_RETURN(std::any n, WithHooks(ctx, counted, m, hooks, typeid(int64_t)));
  return std::any_cast<int64_t>(n);
}

UpdateCore::UpdateCore(const EntityInfo& info, Config config, std::unique_ptr<MutationCore> m,
                       std::vector<Hook> hooks)
    : info_(&info), config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

void UpdateCore::Defaults() { mutation_->FillDefaults(&schema::Field::default_update); }

Result<void> UpdateCore::Check() const { return mutation_->Validate(false); }

graph::UpdateSpec UpdateCore::Spec() const {
  graph::UpdateSpec spec{.table = std::string(info_->decl->table)};
  const auto& cols = info_->decl->columns;
  const MutationCore& m = *mutation_;
  // Position 0 is left out of both column loops; the id of a one-row update travels in spec.id
  // instead.
  for (size_t i = 1; i < cols.size(); ++i) {
    // An immutable column is never written by an update, even when a hook or the
    // generic SetField put a value into the change set.
    if (cols[i].Has(schema::kImmutable)) continue;
    std::string c(cols[i].column);
    const auto& value = m.ValueAt(i);
    const auto& appended = m.AppendedAt(i);
    const auto* list = value ? std::get_if<std::vector<std::string>>(&*value) : nullptr;
    // With a value ["a"] and an append ["b"], the column is set to ["a", "b"] and skips the append
    // list, so it is not assigned twice in one statement.
    if (list != nullptr && appended && !appended->empty()) {
      // A whole new list with an append after it: the append goes at the list's end.
      std::vector<std::string> joined = *list;
      joined.insert(joined.end(), appended->begin(), appended->end());
      spec.set.push_back({c, cols[i].kind, std::move(joined)});
      continue;
    }
    if (value) spec.set.push_back({c, cols[i].kind, *value});
    if (auto added = m.AddedAt(i)) spec.add.push_back({c, cols[i].kind, *added});
    if (appended && !appended->empty()) spec.append.push_back({c, cols[i].kind, *appended});
  }
  for (size_t i = 1; i < cols.size(); ++i) {
    if (m.ClearedAt(i)) spec.clear.emplace_back(cols[i].column);
  }
  if (!m.predicates().empty()) {
    // The predicates are copied into the closure, so the spec does not depend on the change set's
    // own list. With no predicates, spec.predicate stays unset.
    spec.predicate = [ps = m.predicates()](sql::Selector& s) {
      for (const auto& p : ps) p(s);
    };
  }
  spec.kind_of = KindOf(*info_->decl);
  return spec;
}

Result<int64_t> UpdateCore::SaveCount(const Context& ctx) {
  // Defaults are filled before the hooks run, so hooks see them and may override them.
  Defaults();
  return CountWithHooks(
      ctx, [this](const Context& c) { return SqlSaveCount(c); }, *mutation_, hooks_);
}

Result<int64_t> UpdateCore::SqlSaveCount(const Context& ctx) {
  // The check sits in the innermost step, so it covers what the hooks changed. A failure returns
  // before any SQL and leaves the change set not marked done.
  ZV_TRY(Check());
  auto n = graph::UpdateRows(ctx, *config_.driver, Spec());
  if (!n.ok()) return MapWriteError(*info_->decl, n.error());
  mutation_->SetDone();
  return *n;
}

Result<std::any> UpdateCore::SaveOne(const Context& ctx) {
  Defaults();
  return WithHooks(
      ctx, [this](const Context& c) { return SqlSaveOne(c); }, *mutation_, hooks_,
      *info_->record_type);
}

Result<std::any> UpdateCore::SqlSaveOne(const Context& ctx) {
  ZV_TRY(Check());
  const schema::Entity& decl = *info_->decl;
  // This is tested after the hooks, so an id that a hook supplies counts.
  if (!mutation_->ID()) {
    return ValidationError::Make("id",
                                 Prefixed(fmt::format("missing \"{}.id\" for update", decl.name)));
  }
  graph::UpdateSpec spec = Spec();
  spec.id = mutation_->ID();
  // An entity whose columns are all immutable (audit events) has nothing to write: its
  // row is read back by its id alone, whatever the conditions.
  const auto& all = decl.columns;
  // The scan starts after the id and needs at least one column. It is also true for an entity that
  // has only an id.
  if (std::all_of(all.begin() + 1, all.end(),
                  [](const schema::Field& c) { return c.Has(schema::kImmutable); })) {
    spec.predicate = nullptr;
  }
  if (fields_.empty()) {
    for (const auto& c : decl.columns) spec.columns.emplace_back(c.column);
  } else {
    // The id is always read back, first and once: choosing {"name", "id"} gives id, name. An
    // unknown name is refused before any SQL runs.
    spec.columns.emplace_back("id");
    for (const std::string& f : fields_) {
      if (decl.Column(f) == nullptr) {
        return ValidationError::Make(f,
                                     Prefixed(fmt::format("invalid field {} for query", Quote(f))));
      }
      if (f != "id") spec.columns.push_back(f);
    }
  }
  // `rec` owns the record and `r` points to it, so `rec` must stay in place until UpdateRow has
  // called spec.assign.
  std::any rec = info_->new_record(config_);
  void* r = info_->record(rec);
  spec.assign = [this, r](const std::vector<std::string>& cols, std::vector<Value>& vals) {
    return AssignValues(*info_, r, cols, vals);
  };
  auto done = graph::UpdateRow(ctx, *config_.driver, spec);
  if (!done.ok()) return MapWriteError(decl, done.error());
  mutation_->SetDone();
  return rec;
}

DeleteCore::DeleteCore(const EntityInfo& info, Config config, std::unique_ptr<MutationCore> m,
                       std::vector<Hook> hooks)
    : info_(&info), config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

// Unlike the updates, a delete fills no defaults and runs no validators.
Result<int64_t> DeleteCore::Exec(const Context& ctx) {
  return CountWithHooks(
      ctx, [this](const Context& c) { return SqlExec(c); }, *mutation_, hooks_);
}

Result<int64_t> DeleteCore::SqlExec(const Context& ctx) {
  std::function<void(sql::Selector&)> pred;
  if (!mutation_->predicates().empty()) {
    pred = [ps = mutation_->predicates()](sql::Selector& s) {
      for (const auto& p : ps) p(s);
    };
  }
  auto n = graph::DeleteRows(ctx, *config_.driver, std::string(info_->decl->table), pred);
  mutation_->SetDone();
  if (!n.ok()) {
    if (IsConstraintViolation(n.error())) return ConstraintError::Make(n.error());
    return n.error();
  }
  return *n;
}

// Zero deleted rows is a success for Exec but a not-found error here.
Result<void> DeleteCore::ExecOne(const Context& ctx) {
  ZV_ASSIGN_OR_RETURN(int64_t n, Exec(ctx));
  if (n == 0) return NotFoundError::Make(info_->decl->label);
  return Ok();
}

// `i` is a position in the entity's columns and is not range-checked. The column's kind decides
// how the value is bound.
void UpsertSetCore::SetAt(size_t i, Value v) {
  const schema::Field& f = info_->decl->columns[i];
  set_->Set(std::string(f.column), graph::ArgOfKind(f.kind, std::move(v)));
}

void UpsertSetCore::UpdateAt(size_t i) {
  set_->SetExcluded(std::string(info_->decl->columns[i].column));
}

void UpsertSetCore::ClearAt(size_t i) {
  set_->SetNull(std::string(info_->decl->columns[i].column));
}

void UpsertSetCore::AddAt(size_t i, int64_t v) {
  set_->Add(std::string(info_->decl->columns[i].column), graph::ArgOfKind(schema::Kind::kInt64, v));
}

// The option keeps a reference to `info`, which must outlive it, but owns `v`. Each run passes a
// copy of `v`, so the statement can be built more than once.
sql::ConflictOption UpsertColumn(const EntityInfo& info, UpsertAction action, size_t i, Value v) {
  return sql::ResolveWith([&info, action, i, v = std::move(v)](sql::UpdateSet& u) {
    UpsertSetCore set(info, &u);
    switch (action) {
      case UpsertAction::kSet:
        set.SetAt(i, v);
        break;
      case UpsertAction::kUpdate:
        set.UpdateAt(i);
        break;
      case UpsertAction::kClear:
        set.ClearAt(i);
        break;
      case UpsertAction::kAdd:
        // `v` must hold an int64_t; std::get throws std::bad_variant_access otherwise, including
        // for a defaulted value of another type.
        set.AddAt(i, std::get<int64_t>(v));
        break;
    }
  });
}

// This only sees columns already in the update set, so it must come after the option that fills
// it, as UpdateNewValues orders them. Names that are no column of the entity are left alone.
// `decl` is held by reference and must outlive the option.
sql::ConflictOption KeepImmutable(const schema::Entity& decl) {
  return sql::ResolveWith([&decl](sql::UpdateSet& u) {
    for (const std::string& c : u.Columns()) {
      const schema::Field* f = decl.Column(c);
      if (f != nullptr && f->Has(schema::kImmutable)) u.SetIgnore(c);
    }
  });
}

}  // namespace zv::store::detail

namespace zv::store::detail {

Error UnknownOp(const schema::Entity& decl, Op op) {
  return Prefixed(fmt::format("unknown {} mutation op: {}", decl.name, Quote(OpName(op))));
}

// The id is captured by value, so the predicate can outlive this call. The table is asked of the
// selector when the predicate runs, which qualifies the column for that statement.
PredFn IDIs(int64_t id) {
  return [id](sql::Selector& s) { s.Where(sql::EQ(s.table(), "id", sql::ArgOf(id))); };
}

}  // namespace zv::store::detail
