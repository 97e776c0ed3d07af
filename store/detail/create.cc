/*
 * Turns filled-in mutations into insert statements, sends them and writes the returned ids back
 * into records and mutations. A single create fills defaults, runs the hooks around validation and
 * insert, then finishes the record; it can also hand out its statement and later take the answer.
 * A bulk create gathers one spec per row and sends them together, chaining the rows' mutators when
 * a builder has hooks. Specs carry the state between the steps: columns go in before the send, ids
 * come out after it.
 */
#include "store/detail/create.h"

#include <fmt/format.h>

#include <tuple>
#include <unordered_map>

#include "store/detail/runners.h"
#include "store/detail/write_errors.h"
#include "store/errors.h"

namespace zv::store::detail {

// Rejects a bulk upsert in which two rows share a conflict key, since PostgreSQL refuses to update
// one row twice in a single ON CONFLICT DO UPDATE. A single row has nothing to collide with.
Result<void> CheckConflictKeys(const schema::Entity& decl,
                               const std::vector<graph::CreateSpec>& specs,
                               const std::vector<sql::ConflictOption>& conflict) {
  if (conflict.empty() || specs.size() < 2) return Ok();
  sql::ConflictRecord rec;
  for (const auto& opt : conflict) {
    if (opt) opt(rec);
  }
  // DO NOTHING tolerates repeated keys, and without target columns there is no key to compare.
  if (rec.do_nothing || rec.actions.empty() || rec.target_columns.empty()) return Ok();
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(specs.size());
  for (size_t r = 0; r < specs.size(); ++r) {
    std::string key;
    bool null = false;
    for (const std::string& col : rec.target_columns) {
      const Value* v = nullptr;
      for (const auto& f : specs[r].fields) {
        if (f.column == col) v = &f.value;
      }
      // A row with a missing or null key column is left out of the comparison: there is no value
      // to match, and SQL unique constraints treat nulls as distinct by default.
      if (v == nullptr || IsNull(*v)) {
        null = true;
        break;
      }
      std::string text = sql::WireText(*v);
      // The length prefix keeps column boundaries apart: ("ab", "c") gives "2:ab1:c" while ("a",
      // "bc") gives "1:a2:bc"; plain joining would make both "abc".
      key += std::to_string(text.size());
      key += ':';
      key += text;
    }
    if (null) continue;
    // The map keeps the first row index for a key, so if rows 0 and 2 collide the message can name
    // both.
    auto [it, fresh] = seen.emplace(std::move(key), r);
    if (!fresh) {
      std::string cols = fmt::format("{}", fmt::join(rec.target_columns, ", "));
      return ValidationError::Make(
          fmt::format("{}", fmt::join(rec.target_columns, ",")),
          Prefixed(
              fmt::format("rows {} and {} of one {}CreateBulk have the same conflict key ({}); "
                          "a row can be written only once per statement",
                          it->second, r, decl.name, cols)));
    }
  }
  return Ok();
}

CreateCore::CreateCore(const EntityInfo& info, Config config, std::unique_ptr<MutationCore> m,
                       std::vector<Hook> hooks)
    : info_(&info), config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

// Defaults go in before the hooks so that hooks see them; validation waits until SqlSave, so a
// hook can still supply a required field.
Result<std::any> CreateCore::SaveAny(const Context& ctx) {
  Defaults();
  return WithHooks(
      ctx, [this](const Context& c) { return SqlSave(c); }, *mutation_, hooks_,
      *info_->record_type);
}

Result<void> CreateCore::Exec(const Context& ctx) {
  auto r = SaveAny(ctx);
  if (!r.ok()) return r.error();
  return Ok();
}

Result<void> CreateCore::ExecUpsert(const Context& ctx) {
  if (conflict_.empty()) {
    return Prefixed(fmt::format("missing options for {}Create.OnConflict", info_->decl->name));
  }
  return Exec(ctx);
}

void CreateCore::Defaults() { mutation_->FillDefaults(&schema::Field::default_create); }

Result<void> CreateCore::Check() const { return mutation_->Validate(true); }

// Copies the set columns into a spec and, when rec is not null, into the record as well. Unset
// columns are omitted from the spec. The loop starts at 1 because column 0 is the id, which is
// assigned after the insert.
graph::CreateSpec CreateCore::Spec(void* rec) const {
  graph::CreateSpec spec{.table = std::string(info_->decl->table), .conflict = conflict_};
  const auto& cols = info_->decl->columns;
  for (size_t i = 1; i < cols.size(); ++i) {
    const auto& v = mutation_->ValueAt(i);
    if (!v) continue;
    spec.fields.push_back({std::string(cols[i].column), cols[i].kind, *v});
    if (rec != nullptr) info_->assign[i](rec, *v);
  }
  return spec;
}

Result<std::any> CreateCore::SqlSave(const Context& ctx) {
  ZV_TRY(Check());
  std::any rec = info_->new_record(config_);
  graph::CreateSpec spec = Spec(info_->record(rec));
  ZV_ASSIGN_OR_RETURN(sql::Statement st, graph::InsertRowStatement(spec));
  return Finish(std::move(rec), spec, config_.driver->Query(ctx, st));
}

// Builds the statement without sending it. Hooks wrap the execution itself, so a builder that has
// them is refused here rather than having them skipped.
Result<sql::Statement> CreateCore::Statement() {
  if (!hooks_.empty()) {
    return Prefixed(
        fmt::format("{}Create has hooks: its statement is sent by Save only", info_->decl->name));
  }
  Defaults();
  ZV_TRY(Check());
  return graph::InsertRowStatement(Spec(nullptr));
}

// Completes a create whose statement was run elsewhere. It rebuilds the spec from the mutation
// without repeating defaults or checks, so the mutation must still be as Statement left it.
Result<std::any> CreateCore::SavedAny(const Result<pg::Rows>& answer) {
  std::any rec = info_->new_record(config_);
  graph::CreateSpec spec = Spec(info_->record(rec));
  return Finish(std::move(rec), spec, answer);
}

// Common ending of SqlSave and SavedAny. On failure the record is dropped and the mutation is not
// marked done; on success the id must be in spec before it is dereferenced.
Result<std::any> CreateCore::Finish(std::any rec, graph::CreateSpec& spec,
                                    const Result<pg::Rows>& answer) {
  auto done = graph::TakeInsertedID(answer, spec);
  if (!done.ok()) return MapWriteError(*info_->decl, done.error());
  info_->assign[0](info_->record(rec), Value(*spec.id));
  mutation_->SetID(*spec.id);
  mutation_->SetDone();
  return rec;
}

CreateBulkCore::CreateBulkCore(const EntityInfo& info, Config config,
                               std::vector<CreateCore> builders, std::optional<Error> err)
    : info_(&info),
      config_(std::move(config)),
      builders_(std::move(builders)),
      err_(std::move(err)) {}

// Saves the rows in builder order. An error stored at construction is returned first, and an empty
// bulk yields an empty list without touching the database.
Result<std::any> CreateBulkCore::SaveAny(const Context& ctx) {
  if (err_) return *err_;
  const size_t n = builders_.size();
  if (n == 0) return info_->new_list(0, config_);
  std::vector<graph::CreateSpec> specs(n);
  std::any records = info_->new_list(n, config_);
  bool hooked = false;
  for (const auto& b : builders_) hooked = hooked || !b.hooks().empty();
  if (!hooked) {
    // Without hooks the nested row steps below come down to this loop; it also keeps
    // the stack flat for bulks of many thousand rows.
    for (auto& b : builders_) b.Defaults();
    for (size_t i = 0; i < n; ++i) {
      ZV_TRY(builders_[i].Check());
      void* rec = info_->at(records, i);
      info_->reset(rec, builders_[i].config());
      specs[i] = builders_[i].Spec(rec);
    }
    ZV_TRY(Send(ctx, specs));
    // Runs backwards to match the hooked path, where the last row finishes first as the nested
    // calls return.
    for (size_t i = n; i-- > 0;) {
      auto& m = builders_[i].mutation();
      // A row may come back without an id; its record and mutation then get none, but the mutation
      // is still marked done.
      if (specs[i].id) {
        info_->assign[0](info_->at(records, i), Value(*specs[i].id));
        m.SetID(*specs[i].id);
      }
      m.SetDone();
    }
    return records;
  }
  std::vector<MutatorPtr> mutators(n);
  for (size_t i = 0; i < n; ++i) {
    builders_[i].Defaults();
    // Each row's mutator calls the next row's, and the last one sends the batch. With three rows
    // the order is 0, 1, 2, send, then ids for 2, 1, 0, so a hook sees its own row's id once the
    // inner call returns. The lambda refers to locals of SaveAny and must not be called after it
    // returns.
    MutatorPtr m =
        std::make_shared<MutateFunc>([this, i, n, &ctx, &specs, &records, &mutators](
                                         const Context&, Mutation& given) -> Result<std::any> {
          // The pointer form of the cast yields null for a foreign mutation instead of throwing;
          // comparing info addresses then rejects a mutation of another entity.
          auto* typed = dynamic_cast<MutationCore*>(&given);
          if (typed == nullptr || &typed->info() != info_) {
            return Error(fmt::format("unexpected mutation type {}", TypeName(typeid(given))));
          }
          auto& b = builders_[i];
          ZV_TRY(b.Check());
          if (typed != &b.mutation()) b.mutation() = *typed;
          void* rec = info_->at(records, i);
          info_->reset(rec, b.config());
          specs[i] = b.Spec(rec);
          if (i + 1 < n) {
            ZV_TRY(mutators[i + 1]->Mutate(ctx, builders_[i + 1].mutation()));
          } else {
            ZV_TRY(Send(ctx, specs));
          }
          rec = info_->at(records, i);
          if (specs[i].id) {
            info_->assign[0](rec, Value(*specs[i].id));
            b.mutation().SetID(*specs[i].id);
          }
          b.mutation().SetDone();
          return info_->copy(records, i);
        });
    const auto& hooks = builders_[i].hooks();
    // Wrapping from the last hook to the first leaves hooks[0] outermost: with two hooks, hooks[0]
    // is entered first, then hooks[1], then the row step.
    for (size_t h = hooks.size(); h-- > 0;) {
      if (!hooks[h]) return Prefixed(fmt::format("uninitialized hook {}", kRuntimeHint));
      m = hooks[h](m);
    }
    mutators[i] = std::move(m);
  }
  // Starting row 0 sets off the whole chain, so the mutators for all rows must be in place by now.
  ZV_TRY(mutators[0]->Mutate(ctx, builders_[0].mutation()));
  return records;
}

Result<void> CreateBulkCore::Exec(const Context& ctx) {
  auto r = SaveAny(ctx);
  if (!r.ok()) return r.error();
  return Ok();
}

// Conflict options belong to the bulk as a whole, because Send passes one set for all rows;
// options on a single builder are refused with that builder's index.
Result<void> CreateBulkCore::ExecUpsert(const Context& ctx) {
  if (err_) return *err_;
  for (size_t i = 0; i < builders_.size(); ++i) {
    if (!builders_[i].conflict().empty()) {
      return Prefixed(
          fmt::format("OnConflict was set for builder {}. Set it on the {}CreateBulk instead", i,
                      info_->decl->name));
    }
  }
  if (conflict_.empty()) {
    return Prefixed(fmt::format("missing options for {}CreateBulk.OnConflict", info_->decl->name));
  }
  return Exec(ctx);
}

// Both save paths end here. The duplicate key check runs before the insert, so a collision is
// reported as a validation error naming the rows; InsertRows fills the ids into specs for the
// caller to read.
Result<void> CreateBulkCore::Send(const Context& ctx, std::vector<graph::CreateSpec>& specs) {
  ZV_TRY(CheckConflictKeys(*info_->decl, specs, conflict_));
  auto r = graph::InsertRows(ctx, *config_.driver, specs, conflict_, info_->bulk_as_arrays);
  if (!r.ok()) return MapWriteError(*info_->decl, r.error());
  return Ok();
}

}  // namespace zv::store::detail
