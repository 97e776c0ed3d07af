/*
 * Checks session tokens against fixed texts and exact error messages, then the cookie texts,
 * cookie reading and the scopes by role. The literal tokens pin the wire format from outside:
 * Issue has to reproduce two of them byte for byte, and Verify has to accept or refuse each for
 * one particular reason. Time is always passed in, so expiry edges are tested to the microsecond
 * without waiting.
 */
#include "internal/manager/auth/session.h"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zv::auth {
namespace {

namespace http = boost::beast::http;
using std::chrono::seconds;

// The literal tokens that must pass the signature check depend on these exact 32 bytes.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// Twelve hours are 43200 s, so tokens issued at this instant with that ttl expire at 1700043200,
// the instant used throughout the expiry cases.
const Time kIssued{seconds(1700000000)};

// Made outside this code base: HMAC-SHA256 under kSecret over the exact claim texts.
const std::string kAdaToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJuYW1lIjoiQWRhIExvdmVsYWNlIiwiZW1haWwiOiJhZGFAZXhhbXBsZS5vcmciLCJhZG0iOnRydWUsInN1YiI6"
    "ImFkYSIsImV4cCI6MTcwMDA0MzIwMCwiaWF0IjoxNzAwMDAwMDAwfQ.rVa2_"
    "35FKJMC4ia1VMVjVcGODh2lsOby9nrkp4QF6mw";
// The form for a Principal with only a UID: Issue has to leave out the name, email and
// administrator claims.
const std::string kBobToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJib2IiLCJleHAiOjE3MDAwNDMyMDAsImlhdCI6MTcwMDAw"
    "MDAwMH0.W8YkBlJxOTa3IqWCe0Yyr7pNxl8jPPCcaeaV5Z_xZN4";
// Its signature holds under kSecret and it has not expired at kIssued, so Verify gets as far as
// its last check, the subject.
const std::string kNoSubject =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJuYW1lIjoiQm9iIiwiZXhwIjoxNzAwMDQzMjAwLCJpYXQiOjE3MDAw"
    "MDAwMDB9.RvwFapfxFgZLsUEXukW0S0j_U65zVnKC4aP2vfLo64w";
// Correctly signed as well, so the refusal comes from the missing exp and not from the MAC.
const std::string kNoExpiry =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJib2IiLCJpYXQiOjE3MDAwMDAwMDB9."
    "5xFscaAZZ08Bppjw_52SK-aBWUi2q9fEpXMoUMyxppM";
// Refused by the algorithm name alone, before any signature is computed.
const std::string kHS512 =
    "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJib2IiLCJleHAiOjE3MDAwNDMyMDAsImlhdCI6MTcwMDAw"
    "MDAwMH0.e_"
    "zggjq5OaCwWDs8UWsrVcAQ9XWq6vob16tiDINgdFVxCKsXdqAJiMxDxNGu1GWL4nCDlIxu25cKrWbv17kNtA";
// The closing dot leaves an empty third segment, so the token still has three and is refused for
// its algorithm, not its shape.
const std::string kNone =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJib2IiLCJleHAiOjE3MDAwNDMyMDAsImlhdCI6MTcwMDAw"
    "MDAwMH0.";

TEST(Session, IssuesTheExactClaimsInOrder) {
  SessionManager sm = NewSessionManager(kSecret, std::chrono::hours(12), true);
  Principal ada{"ada", "Ada Lovelace", "ada@example.org", true};
  // A fraction of a second in the issue time is cut off.
  EXPECT_EQ(*sm.Issue(ada, kIssued + std::chrono::milliseconds(999)), kAdaToken);
  // Comparing the whole text also shows that empty fields are left out rather than written as
  // empty strings.
  EXPECT_EQ(*sm.Issue(Principal{"bob", "", "", false}, kIssued), kBobToken);
}

TEST(Session, VerifiesGoodTokensAndRefusesTheRest) {
  SessionManager sm = NewSessionManager(kSecret, std::chrono::hours(12), true);
  SessionManager other = NewSessionManager(std::string(32, 'x'), std::chrono::hours(12), true);
  // The last microsecond at which a token expiring at 1700043200 is still accepted.
  const Time before_exp = Time(seconds(1700043200)) - std::chrono::microseconds(1);
  const Time at_exp{seconds(1700043200)};

  auto ada = sm.Verify(kAdaToken, before_exp);
  ASSERT_TRUE(ada.ok()) << ada.error().message();
  EXPECT_EQ(*ada, (Principal{"ada", "Ada Lovelace", "ada@example.org", true}));
  EXPECT_EQ(*sm.Verify(kBobToken, kIssued), (Principal{"bob", "", "", false}));

  std::string tampered = kBobToken;
  // The second-last character is changed because the last one of a 32-byte value in base64url
  // carries only four real bits, so altering it might not change the decoded bytes. The choice
  // between M and N guarantees a difference.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'N' ? 'M' : 'N';
  // Joins Bob's header, Ada's claims with the dot before them, and Bob's signature with its dot.
  // Each piece is well formed, so only the MAC can give the mix away.
  std::string swapped_claims =
      kBobToken.substr(0, kBobToken.find('.')) +
      kAdaToken.substr(kAdaToken.find('.'), kAdaToken.rfind('.') - kAdaToken.find('.')) +
      kBobToken.substr(kBobToken.rfind('.'));
  struct Case {
    std::string name;
    // Held per case so that one token can be checked under a different secret.
    const SessionManager* sm;
    std::string token;
    Time now;
    std::string error;
  };
  const Case kCases[] = {
      {"expiry equals now", &sm, kBobToken, at_exp,
       "session: token has invalid claims: token is expired"},
      {"other secret", &other, kBobToken, kIssued,
       "session: token signature is invalid: signature is invalid"},
      {"tampered signature", &sm, tampered, kIssued,
       "session: token signature is invalid: signature is invalid"},
      {"claims of another token", &sm, swapped_claims, kIssued,
       "session: token signature is invalid: signature is invalid"},
      {"no expiry", &sm, kNoExpiry, kIssued,
       "session: token has invalid claims: token is missing required claim: exp claim is required"},
      {"HS512", &sm, kHS512, kIssued,
       "session: token is unverifiable: signing method HS512 is invalid"},
      {"none", &sm, kNone, kIssued,
       "session: token is unverifiable: signing method none is invalid"},
      {"no subject", &sm, kNoSubject, kIssued, "session: missing subject"},
      {"two segments", &sm, "abc.def", kIssued,
       "session: token is malformed: token contains an invalid number of segments"},
      {"four segments", &sm, kBobToken + ".x", kIssued,
       "session: token is malformed: token contains an invalid number of segments"},
      {"empty", &sm, "", kIssued,
       "session: token is malformed: token contains an invalid number of segments"},
      {"header not base64", &sm, "!!." + kBobToken.substr(kBobToken.find('.') + 1), kIssued,
       "session: token is malformed: could not base64 decode header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.sm->Verify(c.token, c.now);
    ASSERT_FALSE(r.ok());
    // The full message is compared, which also pins the order of the checks: a token with several
    // faults has to report the one Verify reaches first.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Session, RoundTripsAndHonoursNotBefore) {
  SessionManager sm = NewSessionManager(kSecret, std::chrono::minutes(5), false);
  Principal p{"carol", "Carol", "", false};
  auto token = sm.Issue(p, kIssued);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*sm.Verify(*token, kIssued + std::chrono::minutes(4)), p);
  // At exactly five minutes now equals exp, which already counts as expired.
  EXPECT_FALSE(sm.Verify(*token, kIssued + std::chrono::minutes(5)).ok());
  // iat is not checked: a clock that runs behind still accepts the token.
  EXPECT_TRUE(sm.Verify(*token, kIssued - std::chrono::hours(1)).ok());

  // nbf 1700001000, exp 1700043200.5 (a fractional expiry is honoured to the microsecond).
  const std::string nbf =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJib2IiLCJuYmYiOjE3MDAwMDEwMDAsImV4cCI6MTcw"
      "MDA0MzIwMC41fQ.f-1Ve1j3JNfNzxo9NnpVcHZD55y1_5QNA9XtLyikiv4";
  // Verify does not use the ttl, so the 12 hours play no part here; only the secret matters.
  SessionManager vm = NewSessionManager(kSecret, std::chrono::hours(12), true);
  EXPECT_EQ(vm.Verify(nbf, Time(seconds(1700000999))).error().message(),
            "session: token has invalid claims: token is not valid yet");
  // The nbf instant itself is inside the valid period; one second earlier was refused.
  EXPECT_TRUE(vm.Verify(nbf, Time(seconds(1700001000))).ok());
  // A half second is exact in a double, so the edge is sharp: .499 is before exp, .500 equals it
  // and is refused.
  EXPECT_TRUE(vm.Verify(nbf, Time(seconds(1700043200)) + std::chrono::milliseconds(499)).ok());
  EXPECT_FALSE(vm.Verify(nbf, Time(seconds(1700043200)) + std::chrono::milliseconds(500)).ok());
}

TEST(Session, IssuesVerifiableTokensForNamesThatAreNotUTF8) {
  // A directory or a configuration file may hand over bytes that are not UTF-8; the token
  // must still be JSON that Verify reads, each bad byte becoming U+FFFD.
  SessionManager sm = NewSessionManager(kSecret, std::chrono::hours(1), true);
  // The two bytes C3 A9 are a valid letter and must survive. FF never occurs in UTF-8, E9 and the
  // final C3 begin sequences that are not completed, and 80 is a continuation byte with no start.
  Principal odd{"u\xff", "Caf\xc3\xa9 \xe9t\xc3", "a\x80@example.org", false};
  auto token = sm.Issue(odd, kIssued);
  ASSERT_TRUE(token.ok());
  auto p = sm.Verify(*token, kIssued);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The result differs from what was issued: "u" and one bad byte, two bytes in all, come back as
  // four. A UID that is not UTF-8 therefore does not round-trip unchanged.
  EXPECT_EQ(*p, (Principal{"u\xef\xbf\xbd", "Caf\xc3\xa9 \xef\xbf\xbdt\xef\xbf\xbd",
                           "a\xef\xbf\xbd@example.org", false}));
}

TEST(Session, WritesAndClearsTheCookie) {
  struct Case {
    Duration ttl;
    bool secure;
    std::string set, clear;
  };
  // Twelve hours give Max-Age=43200. The second ttl is 5400 s plus 30.5 s, cut to 5430, and
  // without the secure flag the attribute is missing from both texts.
  const Case kCases[] = {
      {std::chrono::hours(12), true,
       "zv_session=T; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict",
       "zv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
      {std::chrono::minutes(90) + std::chrono::milliseconds(30500), false,
       "zv_session=T; Path=/; Max-Age=5430; HttpOnly; SameSite=Strict",
       "zv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
  };
  for (const auto& c : kCases) {
    SessionManager sm = NewSessionManager(kSecret, c.ttl, c.secure);
    http::response<http::string_body> res;
    sm.SetCookie(res, "T");
    // Both calls go to one response on purpose: the second must add a header and not replace the
    // first.
    sm.ClearCookie(res);
    auto [first, last] = res.equal_range(http::field::set_cookie);
    ASSERT_NE(first, last);
    EXPECT_EQ(first->value(), c.set);
    // The fields come back in the order of the calls, set first and clear second.
    ++first;
    ASSERT_NE(first, last);
    EXPECT_EQ(first->value(), c.clear);
  }
}

TEST(Session, ReadsTheFirstSessionCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  // Besides the plain matches, these separate two similar cases: an empty session cookie ends the
  // search with nothing, while one holding a backslash is skipped in favour of the next. Near
  // names such as xzv_session must not match.
  const Case kCases[] = {
      {{}, std::nullopt},
      {{"a=1; zv_session=tok1; zv_session=tok2"}, "tok1"},
      {{"a=1", "zv_session=tok1", "zv_session=tok2"}, "tok1"},
      {{"zv_session="}, std::nullopt},
      {{"zv_session=; zv_session=tok2"}, std::nullopt},
      {{"zv_session=\"q.t\""}, "q.t"},
      {{"zv_session=bad\\value; zv_session=good"}, "good"},
      {{"xzv_session=1; zv_sessionx=2"}, std::nullopt},
      {{"  zv_session=tok  ;b=2"}, "tok"},
  };
  for (const auto& c : kCases) {
    http::request<http::string_body> req;
    req.set(http::field::host, "x");
    for (const auto& h : c.headers) {
      // insert keeps repeated Cookie headers as separate fields; set would leave only the last
      // one.
      req.insert(http::field::cookie, h);
      req.insert(http::field::accept, "*/*");  // interleaved with other headers
    }
    // The first case has no headers, so indexing without this test would read past an empty
    // vector.
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(SessionManager::ReadCookie(req), c.want);
  }
}

TEST(Scopes, FollowTheAdministratorFlag) {
  // Vector equality compares order too, so reordering the scopes fails here.
  EXPECT_EQ(ScopesFor(Principal{"a", "", "", true}),
            (std::vector<std::string>{"links:read", "links:write", "tokens:admin", "nodes:admin"}));
  EXPECT_EQ(ScopesFor(Principal{"a", "", "", false}),
            (std::vector<std::string>{"links:read", "links:write"}));
}

}  // namespace
}  // namespace zv::auth
