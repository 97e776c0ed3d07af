#pragma once

// Private to internal/pg: one libpq connection driven through libpq's asynchronous calls.
// Nothing outside this folder includes this header.

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/pg/cancel.h"
#include "internal/pg/pg.h"

namespace zv::pg {

// How the connections of one pool run their statements; shared by them, thread-safe. A
// statement sent again runs as a named prepared statement of its connection, which saves the
// server its parse and plan, unless the pool runs them all unnamed (parsed with each run): as
// its owner may ask from the start, and as the pool decides for itself, for good, once a
// connection sees a pooler in front of the database (a session that its key does not name,
// a statement of its own gone missing or one it never prepared found), which in transaction
// mode hands each transaction to whichever server session is free, where a named statement
// would be missing or another client's.
class Statements {
 public:
  Statements(bool named, std::string target) : named_(named), target_(std::move(target)) {}
  bool named() const { return named_.load(std::memory_order_relaxed); }
  // From now on unnamed; the first call logs one warning naming `sign`, what gave it away.
  void GoUnnamed(const Error& sign);

 private:
  std::atomic<bool> named_;
  std::atomic<bool> warned_{false};
  const std::string target_;  // the redacted connection string, for the warning
};

// The result set behind Rows; owns the PGresult.
struct Row::Impl {
  explicit Impl(PGresult* r);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  PGresult* res;
  int nfields = 0;  // PQnfields(res), read once: every cell access checks the column against it
  int64_t affected = 0;
  std::string_view command;  // points into res
};

// One connection. Not thread-safe: the pool hands it to one caller at a time. Every wait is a
// poll on the connection's socket and on an eventfd that the callers' stop tokens signal, so a
// cancellation wakes it at once and a deadline bounds the poll.
class Conn {
 public:
  // Connects under ctx, forcing DateStyle=ISO, TimeZone=UTC and client_encoding=UTF8. The
  // hosts of the string are tried in turn (HostAttempts), each within the string's
  // connect_timeout (at least 2 s, as libpq has it) and all within ctx; the first that
  // answers as target_session_attrs asks is taken. Errors wrap ErrConnection(), say what each
  // host did, and never contain the password.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnInfo& info,
                                               const std::shared_ptr<Statements>& statements);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement. `outer`, when given, is a second context that also bounds the call
  // (the one a transaction was begun with). When either ends, that context's error is
  // returned at once and the statement's cancel is due (see cancel_due). With named
  // statements (Statements), a single SELECT, INSERT, UPDATE, DELETE, WITH or VALUES
  // statement sent a second time is prepared on this connection and runs as that prepared
  // statement from then on (the results are the same). One that the server lost is run
  // again, once, outside a transaction, unnamed: a statement that goes missing although no
  // DEALLOCATE or DISCARD was sent on the connection, or a name of ours that the server
  // knows before we prepared it, is the sign of a pooler (Statements::GoUnnamed).
  Result<Rows> Exec(const Context& ctx, const Context* outer, std::string_view sql,
                    const Params& params);

  // Sends the statements in one round trip (one pipeline, one sync: they run as one implicit
  // transaction unless they open one themselves) and gives each one's result, in order; the
  // statements after a failed one are not run and give ErrSkipped(); none sends nothing. A
  // result of the whole (the connection failed, a context ended) stands for every statement
  // that has none of its own. Prepared statements are used as Exec uses them.
  std::vector<Result<Rows>> ExecPipeline(const Context& ctx, const Context* outer,
                                         const std::vector<Piece>& pieces);

  // Runs `sql`, a COPY ... FROM STDIN, sending what `source` writes (Tx::CopyFrom). When a
  // context ends between pieces, the COPY is ended as failed and that context's error
  // returned; while a piece is half sent, the connection is broken.
  Result<Rows> CopyIn(const Context& ctx, const Context* outer, std::string_view sql,
                      const CopySource& source);

  // How many statements are prepared on this connection, at most.
  static constexpr size_t kMaxPrepared = 256;
  size_t prepared() const { return prepared_.size(); }

  // Set when a context ended a statement: the statement may still run on the server, and
  // its results are unread. The connection must be settled before it is used again; the
  // next statement on it settles it first, within its own context.
  bool cancel_due() const { return cancel_due_; }
  // Settles a due cancel: sends the cancel request (within kCancelTimeout) and reads what the
  // cancelled statement still sends (within kCancelGrace), both within ctx. On failure the
  // connection is broken: it must be closed.
  Result<void> Settle(const Context& ctx);
  static constexpr auto kCancelTimeout = std::chrono::seconds(2);
  static constexpr auto kCancelGrace = std::chrono::seconds(5);

  // Whether it may be handed out again: not broken, no cancel due, outside any transaction,
  // and still with the forced DateStyle, TimeZone, IntervalStyle and client_encoding.
  bool Reusable() const;
  // For idle connections: reads whatever the server sent meanwhile without blocking; false
  // when the server has closed the connection.
  bool CheckIdle();
  bool in_error_transaction() const;
  // Inside a transaction block, failed or not.
  bool in_transaction() const;
  SteadyTime created() const { return created_; }
  // The server this connection reached, "host:port" as the connection string names it.
  const std::string& server() const { return server_; }
  // Set when the server stopped answering or the connection to it was lost: a cancel that
  // could not reach it, a cancelled statement whose answer never came, a send or receive that
  // failed. The pool then gives up on the other connections it holds to the same server.
  bool lost() const { return lost_; }

 private:
  enum class WaitResult { kReady, kDone, kExpired };
  struct WakeGuard;

  Conn(PGconn* pg, std::string password, std::shared_ptr<Statements> statements);
  // One host's attempt: the connection; or null and `failure` set to what the host did, when
  // the next host may be tried; or the error that ends the connect.
  static Result<std::unique_ptr<Conn>> ConnectHost(const Context& ctx, const ConnInfo& info,
                                                   std::shared_ptr<Statements> statements,
                                                   std::string& failure);
  WaitResult WaitSocket(short events, const Context& ctx, const Context* outer,
                        std::optional<SteadyTime> until, short* revents);
  // With `copy_in`, a COPY that waits for its data sets it and ends the collecting, giving
  // empty Rows; without, such a COPY breaks the connection.
  Result<Rows> Collect(const Context& ctx, const Context* outer, bool* copy_in = nullptr);
  // Sends what `send` queues (it returns 0 when libpq refused it) and collects the result.
  template <typename SendFn>
  Result<Rows> Roundtrip(const Context& ctx, const Context* outer, const SendFn& send);
  // Flushes what libpq has queued.
  Result<void> Flush(const Context& ctx, const Context* outer);

  // What identifies a prepared statement: its text and its parameters' types, with their
  // hash, computed once per statement.
  struct KeyView {
    std::string_view sql;
    const Oid* types = nullptr;
    size_t ntypes = 0;
    size_t hash = 0;
  };
  struct Key {
    explicit Key(const KeyView& v) : sql(v.sql), types(v.types, v.types + v.ntypes), hash(v.hash) {}
    KeyView view() const { return {sql, types.data(), types.size(), hash}; }
    std::string sql;
    std::vector<Oid> types;
    size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return k.hash; }
    size_t operator()(const KeyView& k) const { return k.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    static bool Same(const KeyView& a, const KeyView& b) {
      return a.hash == b.hash && a.ntypes == b.ntypes && a.sql == b.sql &&
             std::equal(a.types, a.types + a.ntypes, b.types);
    }
    bool operator()(const Key& a, const Key& b) const { return Same(a.view(), b.view()); }
    bool operator()(const KeyView& a, const Key& b) const { return Same(a, b.view()); }
    bool operator()(const Key& a, const KeyView& b) const { return Same(a.view(), b); }
  };

  // A statement ready to send: checked parameters and, when it runs prepared, its name. It
  // refers to the caller's text and parameters, which outlive it; statements of up to
  // kInline parameters need no allocation.
  // Room for the longest statement name: "zv_", the nonce's 16 digits, and two counts of
  // at most 20 digits each, with their separators.
  static constexpr size_t kMaxName = 64;
  struct Ready {
    static constexpr size_t kInline = 8;
    const Oid* types() const { return n <= kInline ? small_types.data() : big_types.data(); }
    const char* const* values() const {
      return n <= kInline ? small_values.data() : big_values.data();
    }
    std::string_view sql;
    size_t n = 0;
    std::array<Oid, kInline> small_types{};
    std::array<const char*, kInline> small_values{};
    std::vector<Oid> big_types;
    std::vector<const char*> big_values;
    bool preparable = false;
    size_t hash = 0;  // of the key, when preparable
    // The prepared statement's name, NUL-terminated, or empty to send it unnamed. A copy in
    // place (names outgrow a string's own room, and a later statement of a pipeline may evict
    // an earlier one's entry).
    std::array<char, kMaxName> name{};
    bool named() const { return name[0] != '\0'; }
    void Name(std::string_view v) {
      const size_t len = std::min(v.size(), name.size() - 1);
      std::copy_n(v.data(), len, name.data());
      name[len] = '\0';
    }
    KeyView key() const { return {sql, types(), n, hash}; }
  };
  Result<void> Check(std::string_view sql, const Params& params, Ready& r) const;
  // Prepares the statement (a round trip of its own) when it is seen for the second time.
  Result<void> PrepareIfDue(const Context& ctx, const Context* outer, Ready& r);
  int Send(const Ready& r);
  // Waits within both contexts until a result can be read: Ok, the error of the context that
  // ended (the connection unharmed), or the connection's failure (broken).
  Result<void> AwaitResult(const Context& ctx, const Context* outer);
  // Reads what the server still sends for a pipeline, up to its sync; errors as AwaitResult.
  Result<void> DrainPipeline(const Context& ctx, const Context* outer);
  // Tells the pool to run its statements unnamed when `err`, the failure of a named statement
  // of ours (its prepare, run or deallocation), shows that the server session changed.
  void LookForPooler(const Error& err);
  // The name of the statement prepared for `r`, preparing it when it is not yet, and
  // deallocating the least recently used one when the cache is full.
  Result<std::string> PreparedName(const Context& ctx, const Context* outer, const Ready& r);
  void Forget(const KeyView& key);
  // Forgets every prepared statement: the caller's DEALLOCATE or DISCARD may have dropped
  // them on the server.
  void ForgetAll();
  // Marks the cancel of the statement under way as due and returns `why`.
  Error Cancel(const Error& why);
  bool SettingsForced() const;
  Error ConnectionError(std::string_view what);
  std::string Scrub(std::string msg) const;

  PGconn* pg_;
  int wake_fd_ = -1;
  SteadyTime created_;
  bool broken_ = false;
  bool cancel_due_ = false;
  bool lost_ = false;
  std::string server_;
  std::string password_;
  std::shared_ptr<Statements> statements_;
  // Where and how to cancel this session's statements; empty when its start-up showed no key.
  std::optional<CancelTarget> cancel_;
  // Names no other client of the server can produce: the process's random nonce and the
  // connection's number in the process, then a count.
  std::string name_prefix_;

  // Prepared statements by key. Keys live in the map's nodes, which stay put, so recent_
  // points at them.
  struct Prepared {
    std::string name;
    std::list<const Key*>::iterator pos;  // in recent_
  };
  std::unordered_map<Key, Prepared, KeyHash, KeyEq> prepared_;
  std::list<const Key*> recent_;  // keys of prepared_, most recently used first
  // Hashes of keys sent once, unprepared: a statement is prepared on its second sending.
  std::unordered_set<size_t> seen_;
  uint64_t next_name_ = 0;
};

}  // namespace zv::pg
