/*
 * Records what a create, update or delete is to change, in parallel vectors indexed by column
 * position: values to set, amounts to add, lists to append and clear flags. Methods that take a
 * column name turn it into a position, check it against the entity's declaration and then go
 * through the same positional setters as typed callers. Defaults and validation run over that
 * state before a write. Old values and the ids of matching rows come from the database through the
 * entity's runtime description.
 */
#include "store/detail/mutation.h"

#include <fmt/format.h>

#include "internal/base/sync.h"
#include "store/detail/scan.h"
#include "store/detail/write_errors.h"
#include "store/driver.h"
#include "store/errors.h"
#include "store/sql.h"

namespace zv::store::detail {

// Sizes the four vectors to the declared columns, so a position valid in one is valid in all; the
// positional methods index without a bounds check. Slot 0 belongs to the id, which is why the
// loops below start at 1.
MutationCore::MutationCore(const EntityInfo& info, Config config, Op op)
    : info_(&info),
      config_(std::move(config)),
      op_(op),
      values_(info.decl->columns.size()),
      cleared_(info.decl->columns.size(), false),
      added_(info.decl->columns.size()),
      appended_(info.decl->columns.size()) {}

// A plain value replaces what was pending: adding 2 and then setting 7 leaves just the 7.
void MutationCore::SetAt(size_t i, Value v) {
  values_[i] = std::move(v);
  added_[i].reset();
  appended_[i].reset();
}

// Returns the column to untouched, so a later FillDefaults may fill it again.
void MutationCore::ResetAt(size_t i) {
  values_[i].reset();
  added_[i].reset();
  appended_[i].reset();
  if (info_->decl->columns[i].Has(schema::kOptional)) cleared_[i] = false;
}

void MutationCore::ClearAt(size_t i) {
  values_[i].reset();
  cleared_[i] = true;
}

// Additions accumulate: 2 and then 3 leaves 5 pending. A value already set stays in place.
void MutationCore::AddAt(size_t i, int64_t v) {
  auto& a = added_[i];
  a = a ? *a + v : v;
}

void MutationCore::AppendAt(size_t i, const std::vector<std::string>& v) {
  auto& a = appended_[i];
  // Engaged even when `v` is empty, so the column then counts as appended to, with an empty list.
  if (!a) a.emplace();
  a->insert(a->end(), v.begin(), v.end());
}

// `which` selects the declaration's default function to use, so one loop serves different kinds of
// default. Columns that hold a value or have no such function are skipped.
void MutationCore::FillDefaults(schema::DefaultFunc schema::Field::*which) {
  const auto& cols = info_->decl->columns;
  for (size_t i = 1; i < cols.size(); ++i) {
    if (!values_[i] && cols[i].*which) SetAt(i, (cols[i].*which)());
  }
}

// Stops at the first refusal in column order. With `require` false, unset columns pass, and only
// the values present are validated.
Result<void> MutationCore::Validate(bool require) const {
  const auto& cols = info_->decl->columns;
  for (size_t i = 1; i < cols.size(); ++i) {
    const auto& v = values_[i];
    if (!v) {
      if (require && !cols[i].Has(schema::kOptional)) return MissingRequired(*info_->decl, cols[i]);
      continue;
    }
    if (cols[i].validator) {
      auto r = cols[i].validator(*v);
      if (!r.ok()) return ValidatorFailed(*info_->decl, cols[i], r.error());
    }
  }
  return Ok();
}

Result<Value> MutationCore::OldAt(const Context& ctx, size_t i) const {
  std::string op = "Old" + std::string(info_->decl->columns[i].name);
  if (op_ != Op::kUpdateOne) return Error(op + " is only allowed on UpdateOne operations");
  if (!id_ || !old_) return Error(op + " requires an ID field in the mutation");
  // `done_` tells the loader whether the mutation has already run; a first load after that point
  // is refused, see OnceByID.
  auto rec = old_(ctx, done_);
  if (!rec.ok()) {
    return WrapErrorf(rec.error(), "querying old value for {}: {}", op, rec.error().message());
  }
  return info_->get[i](info_->record(*rec));
}

Result<std::vector<int64_t>> MutationCore::IDs(const Context& ctx) const {
  switch (op_) {
    case Op::kUpdateOne:
    case Op::kDeleteOne:
      // A known id is returned without a query, so the predicates are not consulted. Without one,
      // the single-row operations fall through and look up ids by predicate like the bulk ones.
      if (id_) return std::vector<int64_t>{*id_};
      [[fallthrough]];
    case Op::kUpdate:
    case Op::kDelete:
      return info_->ids(ctx, config_, predicates_);
    case Op::kCreate:
      break;
  }
  return Error(fmt::format("IDs is not allowed on {} operations", OpName(op_)));
}

void MutationCore::WhereP(std::vector<std::function<void(sql::Selector&)>> ps) {
  for (auto& p : ps) predicates_.push_back(std::move(p));
}

bool MutationCore::InTx() const { return dynamic_cast<TxDriver*>(config_.driver.get()) != nullptr; }

std::string MutationCore::Type() const { return std::string(info_->decl->name); }

std::vector<std::string> MutationCore::Fields() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < values_.size(); ++i) {
    if (values_[i]) out.emplace_back(info_->decl->columns[i].column);
  }
  return out;
}

// Gives nullopt both for an unknown name and for a known column with no value set.
std::optional<Value> MutationCore::Field(std::string_view name) const {
  int i = FieldIdx(name);
  if (i < 0) return std::nullopt;
  return values_[static_cast<size_t>(i)];
}

Result<Value> MutationCore::OldField(const Context& ctx, std::string_view name) const {
  int i = FieldIdx(name);
  if (i < 0) return UnknownField(name);
  return OldAt(ctx, static_cast<size_t>(i));
}

Result<void> MutationCore::SetField(std::string_view name, const Value& v) {
  int i = FieldIdx(name);
  if (i < 0) return UnknownField(name);
  const schema::Field& f = info_->decl->columns[static_cast<size_t>(i)];
  // SetAt stores any Value unchecked, so the kind has to be checked here, before the change set is
  // touched.
  if (!HasKind(f, v)) {
    return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), name));
  }
  SetAt(static_cast<size_t>(i), v);
  return Ok();
}

std::vector<std::string> MutationCore::AddedFields() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < added_.size(); ++i) {
    if (added_[i]) out.emplace_back(info_->decl->columns[i].column);
  }
  return out;
}

std::optional<Value> MutationCore::AddedField(std::string_view name) const {
  int i = FieldIdx(name);
  if (i < 0 || !added_[static_cast<size_t>(i)]) return std::nullopt;
  return Value(*added_[static_cast<size_t>(i)]);
}

Result<void> MutationCore::AddField(std::string_view name, const Value& v) {
  int i = FieldIdx(name);
  // An unknown name and a column that is not an integer get the same error; the value's own type
  // is checked separately below.
  if (i < 0 || info_->decl->columns[static_cast<size_t>(i)].kind != schema::Kind::kInt64) {
    return Error(fmt::format("unknown {} numeric field {}", info_->decl->name, name));
  }
  const auto* n = std::get_if<int64_t>(&v);
  if (n == nullptr) {
    return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), name));
  }
  AddAt(static_cast<size_t>(i), *n);
  return Ok();
}

std::vector<std::string> MutationCore::ClearedFields() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < cleared_.size(); ++i) {
    if (cleared_[i]) out.emplace_back(info_->decl->columns[i].column);
  }
  return out;
}

bool MutationCore::FieldCleared(std::string_view name) const {
  int i = FieldIdx(name);
  return i >= 0 && cleared_[static_cast<size_t>(i)];
}

Result<void> MutationCore::ClearField(std::string_view name) {
  int i = FieldIdx(name);
  // Only optional columns can be cleared by name, which matches ResetAt dropping the clear flag
  // for those alone.
  if (i < 0 || !info_->decl->columns[static_cast<size_t>(i)].Has(schema::kOptional)) {
    return Error(fmt::format("unknown {} nullable field {}", info_->decl->name, name));
  }
  ClearAt(static_cast<size_t>(i));
  return Ok();
}

Result<void> MutationCore::ResetField(std::string_view name) {
  int i = FieldIdx(name);
  if (i < 0) return UnknownField(name);
  ResetAt(static_cast<size_t>(i));
  return Ok();
}

// Edges are refused whatever the name, here and in ResetEdge.
Result<void> MutationCore::ClearEdge(std::string_view name) {
  return Error(fmt::format("unknown {} unique edge {}", info_->decl->name, name));
}

Result<void> MutationCore::ResetEdge(std::string_view name) {
  return Error(fmt::format("unknown {} edge {}", info_->decl->name, name));
}

int MutationCore::FieldIdx(std::string_view name) const {
  int i = ColumnIndex(*info_->decl, name);
  // Position 0 is turned into -1 too, so the id column is an unknown field to the methods that
  // work by name.
  return i > 0 ? i : -1;
}

Error MutationCore::UnknownField(std::string_view name) const {
  return Error(fmt::format("unknown {} field {}", info_->decl->name, name));
}

// The returned loader keeps a reference to `info`, which must outlive it, but its own copy of
// `config`.
MutationCore::AnyLoader OnceByID(const EntityInfo& info, const Config& config, int64_t id) {
  struct Once {
    StdMutex mu;
    std::optional<Result<std::any>> value ZV_GUARDED_BY(mu);
  };
  // Shared, so that copies of the loader use one lock and one cached result.
  auto once = std::make_shared<Once>();
  return [once, &info, config, id](const Context& ctx, bool done) -> Result<std::any> {
    // Held during the query as well, so concurrent first callers wait for a single load instead of
    // each sending their own.
    MutexLock lock(once->mu);
    if (!once->value) {
      // Matters only while nothing is cached: a record loaded before the mutation is still served
      // afterwards. Errors are cached like records, so a failed load is not retried.
      if (done) {
        once->value.emplace(Error("querying old values post mutation is not allowed"));
      } else {
        once->value.emplace(info.get_by_id(ctx, config, id));
      }
    }
    return *once->value;
  };
}

}  // namespace zv::store::detail
