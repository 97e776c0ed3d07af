// The libldap side of the LDAP back end. Nothing of libldap leaves this file.
#include <lber.h>
#include <ldap.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "internal/base/sync.h"
#include "internal/manager/auth/ldap.h"

namespace zv::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kConnectTimeout(60);
constexpr seconds kDefaultRequestTimeout(10);
// Waits are cut into slices so that a cancelled context is noticed promptly.
constexpr milliseconds kSlice(100);
constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct LdapDeleter {
  void operator()(::LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<::LDAP, LdapDeleter>;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

timeval ToTimeval(nanoseconds d) {
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// The handle's diagnostic text (where libldap puts TLS and connect causes), or "".
std::string Diagnostic(::LDAP* ld) {
  char* msg = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) != LDAP_OPT_SUCCESS ||
      msg == nullptr) {
    return {};
  }
  std::string out(msg);
  ldap_memfree(msg);
  return out;
}

Error LdapError(std::string_view op, int code, std::string_view diag) {
  std::string text = fmt::format("ldap: {}: {}", op, ldap_err2string(code));
  if (!diag.empty()) text += fmt::format(" ({})", diag);
  return Error::WithDetail(std::move(text), LDAPResultCode{code});
}

Result<void> SetOption(::LDAP* ld, int option, const void* value, std::string_view name) {
  if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS) {
    return Errorf("ldap: cannot set option {}", name);
  }
  return Ok();
}

// libldap bounds the TCP connect by its network time-out, but runs the TLS handshake of
// ldaps:// on a blocking socket and retries reads that time out, so a server that accepts and
// never answers would hold the handshake for ever. A connect callback hands over the socket
// right after the TCP connect; a watchdog shuts it down when the connect budget or the
// caller's context ends first.
struct SocketBounds {
  ldap_conncb cb{};
  std::atomic<int> fd{-1};

  SocketBounds() {
    cb.lc_add = &SocketBounds::OnConnect;
    cb.lc_del = &SocketBounds::OnClose;
    cb.lc_arg = this;
  }
  static int OnConnect(::LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* cb) {
    auto* self = static_cast<SocketBounds*>(cb->lc_arg);
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1) self->fd.store(fd);
    return 0;
  }
  static void OnClose(::LDAP*, Sockbuf*, ldap_conncb* cb) {
    static_cast<SocketBounds*>(cb->lc_arg)->fd.store(-1);
  }
};

// What the connecting thread and the connect's watchdog share: whether the connect has
// returned, and whether the watchdog shut the socket down first.
struct ConnectWatch {
  StdMutex mu;
  std::condition_variable_any cv;
  bool connected ZV_GUARDED_BY(mu) = false;
  bool fired ZV_GUARDED_BY(mu) = false;
};

class RealConn final : public LDAPConn {
 public:
  RealConn(std::unique_ptr<SocketBounds> bounds, LdapHandle ld, Context ctx)
      : bounds_(std::move(bounds)), ld_(std::move(ld)), ctx_(std::move(ctx)) {}

  Result<void> Bind(std::string_view dn, std::string_view password) override {
    if (!ld_) return LdapError("closed", LDAP_SERVER_DOWN, "");
    std::string dn_copy(dn);
    std::string pw(password);
    berval cred{static_cast<ber_len_t>(pw.size()), pw.data()};
    int msgid = 0;
    const SteadyTime end = RequestEnd();
    int rc = ldap_sasl_bind(ld_.get(), dn_copy.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                            &msgid);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (rc != LDAP_SUCCESS) return LdapError("bind", rc, Diagnostic(ld_.get()));
    ZV_ASSIGN_OR_RETURN(Message res, Await(msgid, LDAP_MSG_ALL, "bind", end));
    return ParseResult(res.get(), "bind");
  }

  Result<std::vector<LDAPEntry>> Search(const LDAPSearchRequest& req) override {
    if (!ld_) return LdapError("closed", LDAP_SERVER_DOWN, "");
    std::vector<char*> attrs;
    for (const auto& a : req.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    timeval limit{req.time_limit_seconds, 0};
    int msgid = 0;
    const SteadyTime end = RequestEnd();
    int rc = ldap_search_ext(ld_.get(), req.base_dn.c_str(), LDAP_SCOPE_SUBTREE, req.filter.c_str(),
                             attrs.data(), /*attrsonly=*/0, nullptr, nullptr,
                             req.time_limit_seconds > 0 ? &limit : nullptr, req.size_limit, &msgid);
    if (rc != LDAP_SUCCESS) return LdapError("search", rc, Diagnostic(ld_.get()));
    std::vector<LDAPEntry> entries;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(Message res, Await(msgid, LDAP_MSG_ONE, "search", end));
      int type = ldap_msgtype(res.get());
      if (type == LDAP_RES_SEARCH_ENTRY) {
        // The size limit holds on this side too, whatever the server does with it.
        if (req.size_limit > 0 && static_cast<int>(entries.size()) >= req.size_limit) {
          ldap_abandon_ext(ld_.get(), msgid, nullptr, nullptr);
          return LdapError("search", LDAP_SIZELIMIT_EXCEEDED, "");
        }
        entries.push_back(ReadEntry(res.get()));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        // Anything but success fails the search, also a size-limit answer that came with
        // entries: a partial answer is not an answer.
        ZV_TRY(ParseResult(res.get(), "search"));
        return entries;
      }
      // Search references are ignored: referrals are not followed.
    }
  }

  Result<void> Close() override {
    if (!ld_) return Ok();
    ::LDAP* ld = ld_.release();
    int rc = ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return LdapError("unbind", rc, "");
    return Ok();
  }

 private:
  // The time left for one request: until the context's deadline, or 10 s without one.
  nanoseconds RequestTimeout() const {
    if (auto rem = ctx_.Remaining()) return *rem;
    return kDefaultRequestTimeout;
  }

  // The end of one request's time, fixed when the request is sent: a server that sends the
  // entries of a search slowly cannot stretch it.
  SteadyTime RequestEnd() const { return std::chrono::steady_clock::now() + RequestTimeout(); }

  Result<Message> Await(int msgid, int all, std::string_view op, SteadyTime until) {
    for (;;) {
      if (auto err = ctx_.Err(); !err.ok()) {
        ldap_abandon_ext(ld_.get(), msgid, nullptr, nullptr);
        return WrapErrorf(err.error(), "ldap: {}: {}", op, err.error().message());
      }
      auto left = until - std::chrono::steady_clock::now();
      if (left <= nanoseconds::zero()) {
        ldap_abandon_ext(ld_.get(), msgid, nullptr, nullptr);
        return LdapError(op, LDAP_TIMEOUT, "");
      }
      timeval tv = ToTimeval(std::min<nanoseconds>(left, kSlice));
      LDAPMessage* raw = nullptr;
      int type = ldap_result(ld_.get(), msgid, all, &tv, &raw);
      if (type > 0) return Message(raw);
      if (raw != nullptr) ldap_msgfree(raw);
      if (type < 0) {
        int code = LDAP_OTHER;
        ldap_get_option(ld_.get(), LDAP_OPT_RESULT_CODE, &code);
        return LdapError(op, code, Diagnostic(ld_.get()));
      }
    }
  }

  Result<void> ParseResult(LDAPMessage* res, std::string_view op) {
    int code = LDAP_OTHER;
    char* diag = nullptr;
    int rc = ldap_parse_result(ld_.get(), res, &code, nullptr, &diag, nullptr, nullptr, 0);
    std::string diag_text = diag != nullptr ? diag : "";
    if (diag != nullptr) ldap_memfree(diag);
    if (rc != LDAP_SUCCESS) return LdapError(op, rc, "");
    if (code != LDAP_SUCCESS) return LdapError(op, code, diag_text);
    return Ok();
  }

  LDAPEntry ReadEntry(LDAPMessage* msg) {
    LDAPEntry e;
    if (char* dn = ldap_get_dn(ld_.get(), msg)) {
      e.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld_.get(), msg, &ber); a != nullptr;
         a = ldap_next_attribute(ld_.get(), msg, ber)) {
      std::vector<std::string>& values = e.attrs[a];
      if (berval** vals = ldap_get_values_len(ld_.get(), msg, a)) {
        for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
    }
    if (ber != nullptr) ber_free(ber, 0);
    return e;
  }

  std::unique_ptr<SocketBounds> bounds_;  // outlives ld_, which points at it
  LdapHandle ld_;
  Context ctx_;
};

Result<std::unique_ptr<LDAPConn>> Dial(const Context& ctx, std::string_view url,
                                       const LDAPDialOptions& opts) {
  ZV_TRY(ctx.Err());
  if (url.rfind("ldap://", 0) != 0 && url.rfind("ldaps://", 0) != 0) {
    return Errorf("ldap: url must begin with ldap:// or ldaps://");
  }
  nanoseconds connect_timeout = kConnectTimeout;
  if (auto rem = ctx.Remaining()) connect_timeout = std::min<nanoseconds>(connect_timeout, *rem);
  timeval net = ToTimeval(connect_timeout);
  if (net.tv_sec == 0 && net.tv_usec == 0) net.tv_usec = 1;  // zero would mean "no time-out"
  auto bounds = std::make_unique<SocketBounds>();            // declared first: destroyed after ld

  std::string url_copy(url);
  ::LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, url_copy.c_str());
  if (rc != LDAP_SUCCESS || raw == nullptr) return LdapError("parse url", rc, "");
  LdapHandle ld(raw);
  timeval api = ToTimeval(ctx.Remaining().value_or(kDefaultRequestTimeout));
  const int version = LDAP_VERSION3;
  const int deref = LDAP_DEREF_NEVER;
  const int require_cert = LDAP_OPT_X_TLS_DEMAND;
  const int tls_min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int new_ctx = 0;
  const int require_san = LDAP_OPT_X_TLS_ALLOW;
  const std::string& ca = opts.ca_file;

  ZV_TRY(SetOption(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referrals"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_DEREF, &deref, "deref"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &net, "network timeout"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_CONNECT_CB, &bounds->cb, "connect callback"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_TIMEOUT, &api, "timeout"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &require_cert, "tls require cert"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls_min, "tls protocol min"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca.c_str(), "tls ca file"));
  // No further trust anchors from an ambient TLS_CACERTDIR, and the name check pinned to its
  // default. (The cipher suite is left alone: setting it per handle leaks the TLS library's
  // priority object on every connection.)
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_X_TLS_CACERTDIR, nullptr, "tls ca dir"));
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_X_TLS_REQUIRE_SAN, &require_san, "tls require san"));
  // The TLS options take effect in a context made after them.
  ZV_TRY(SetOption(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &new_ctx, "tls new context"));

  // Connect now, so that connect and TLS failures are reported as such and not as a failed
  // bind later.
  SteadyTime connect_deadline = std::chrono::steady_clock::now() + connect_timeout;
  ConnectWatch watch;
  std::jthread watchdog([&] {
    UniqueMutexLock lock(watch.mu);
    if (ctx.WaitUntil(watch.cv, lock, connect_deadline,
                      [&]() ZV_REQUIRES(watch.mu) { return watch.connected; })) {
      return;
    }
    watch.fired = true;
    if (int fd = bounds->fd.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  });
  rc = ldap_connect(ld.get());
  {
    MutexLock lock(watch.mu);
    watch.connected = true;
  }
  watch.cv.notify_all();
  watchdog.join();
  bool fired = false;
  {
    MutexLock lock(watch.mu);
    fired = watch.fired;
  }
  if (rc != LDAP_SUCCESS) {
    std::string op = fmt::format("connect {}", url);
    if (fired) {
      if (auto err = ctx.Err(); !err.ok()) {
        return WrapErrorf(err.error(), "ldap: {}: {}", op, err.error().message());
      }
      return LdapError(op, LDAP_TIMEOUT, "");
    }
    return LdapError(op, rc, Diagnostic(ld.get()));
  }
  return std::unique_ptr<LDAPConn>(
      std::make_unique<RealConn>(std::move(bounds), std::move(ld), ctx));
}

}  // namespace

LDAPDialer RealDialer(LDAPDialOptions opts) {
  if (opts.ca_file.empty()) {
    // The trust anchors of the platform: the file that SSL_CERT_FILE names, as TLS clients
    // on Linux take it (a test directory's own CA, say), else the system's bundle.
    const char* env = std::getenv("SSL_CERT_FILE");
    opts.ca_file = env != nullptr && *env != '\0' ? env : std::string(kSystemBundle);
  }
  return [opts = std::move(opts)](const Context& ctx, std::string_view url) {
    return Dial(ctx, url, opts);
  };
}

}  // namespace zv::auth
