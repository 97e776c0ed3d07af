/*
 * Tests the static user list, the user-name rule and the sign-in limiter. The list tests build a
 * Static through NewStatic from real argon2id hashes made once for the suite, then check sign-ins
 * and the message for each kind of bad entry. The limiter tests pass in made-up times, so a
 * 60-second window is walked through without sleeping, and one test races eight threads on a
 * shared limiter.
 */
#include "internal/manager/auth/static.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/manager/auth/login_limiter.h"
#include "internal/manager/tokens/tokens.h"

namespace zv::auth {
namespace {

using std::chrono::seconds;

// Shares two hashes between the tests because argon2id is slow by design; tests copy them and must
// not change them.
class StaticTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the fixture, so the pointers below are
  // null until then.
  static void SetUpTestSuite() {
    ada_hash_ = new std::string(*HashPassword("ada-password"));
    bob_hash_ = new std::string(*HashPassword("bob-password"));
  }
  static std::string* ada_hash_;
  static std::string* bob_hash_;
};
std::string* StaticTest::ada_hash_ = nullptr;
std::string* StaticTest::bob_hash_ = nullptr;

TEST_F(StaticTest, SignsInListedUsersOnly) {
  auto s = NewStatic({{"ada", "Ada Lovelace", "ada@example.org", *ada_hash_, true},
                      {"bob", "", "", *bob_hash_, false}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  const Context ctx = Context::Background();

  auto ada = s->Login(ctx, "ada", "ada-password");
  ASSERT_TRUE(ada.ok());
  EXPECT_EQ(*ada, (Principal{"ada", "Ada Lovelace", "ada@example.org", true}));
  // Bob's entry has an empty name, and NewStatic filled it with the user name.
  EXPECT_EQ(*s->Login(ctx, "bob", "bob-password"), (Principal{"bob", "bob", "", false}));

  struct Case {
    std::string user, password;
  };
  // In turn: another user's password, a capital that is not folded to the listed name, an unlisted
  // user, empty input, and a name over 64 characters. They must be indistinguishable to the
  // caller.
  for (const Case& c :
       {Case{"ada", "bob-password"}, Case{"Ada", "ada-password"}, Case{"carol", "ada-password"},
        Case{"", ""}, Case{std::string(100, 'a'), "x"}}) {
    SCOPED_TRACE(c.user);
    auto r = s->Login(ctx, c.user, c.password);
    ASSERT_FALSE(r.ok());
    // SameAs checks that the shared error itself comes back, not a wrapped copy with a cause that
    // would tell the cases apart.
    EXPECT_TRUE(r.error().SameAs(ErrInvalidCredentials()));
    EXPECT_EQ(r.error().message(), "invalid credentials");
  }
  // The dummy hash is a real one and does not match anything typed here.
  EXPECT_TRUE(*tokens::Verify(detail::kDummyPassword, detail::DummyHash()));
  EXPECT_EQ(detail::kDummyPassword.size(), 37u);
}

TEST_F(StaticTest, RefusesBadListsAtStart) {
  const std::string good = *ada_hash_;
  std::string argon2i = good;
  // "$argon2id$" is 10 characters long, so only the variant name changes and the parameters, salt
  // and digest stay as they were.
  argon2i.replace(0, 10, "$argon2i$");
  // The inner rfind finds the last "$" and the outer one the "$" before it, so the real salt and
  // digest follow the new parameters. Only the memory figure, the largest 32-bit number, is meant
  // to be at fault.
  std::string huge = "$argon2id$v=19$m=4294967295,t=1,p=4$" +
                     good.substr(good.rfind('$', good.rfind('$') - 1) + 1);
  struct Case {
    std::string name;
    std::vector<config::StaticUser> users;
    std::string error;
  };
  // The truncated hash still has the right prefix, so CheckHash has to catch it. The duplicates
  // differ in the administrator flag and are refused rather than merged. In the last case the
  // first entry has a bad name and a bad hash, and the name is reported because it is checked
  // first.
  const Case kCases[] = {
      {"capital", {{"Ada", "", "", good, false}}, "auth.static: invalid username \"Ada\""},
      {"empty name", {{"", "", "", good, false}}, "auth.static: invalid username \"\""},
      {"argon2i",
       {{"ada", "", "", argon2i, false}},
       "auth.static: user \"ada\": password_hash must be argon2id (use -hash-password)"},
      {"truncated",
       {{"ada", "", "", good.substr(0, 40), false}},
       "auth.static: user \"ada\": password_hash must be argon2id (use -hash-password)"},
      {"huge memory",
       {{"ada", "", "", huge, false}},
       "auth.static: user \"ada\": password_hash must be argon2id (use -hash-password)"},
      {"duplicate",
       {{"ada", "", "", good, false}, {"ada", "", "", good, true}},
       "auth.static: duplicate username \"ada\""},
      {"first fault wins",
       {{"bad name", "", "", "x", false}, {"ada", "", "", "x", false}},
       "auth.static: invalid username \"bad name\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = NewStatic(c.users);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto empty = NewStatic({});
  ASSERT_TRUE(empty.ok());
  // An empty list is accepted at start but lets nobody in.
  EXPECT_FALSE(empty->Login(Context::Background(), "ada", "x").ok());
}

TEST(ValidUsername, FollowsThePattern) {
  for (std::string_view ok : {"a", "ada.l_x-9", "0"}) EXPECT_TRUE(ValidUsername(ok)) << ok;
  EXPECT_TRUE(ValidUsername(std::string(64, 'a')));
  for (std::string_view bad : {"", "Ada", "a b", "a@b", "\xc3\xa9"}) {
    EXPECT_FALSE(ValidUsername(bad)) << bad;
  }
  // Together with the 64-character name above, this fixes the upper bound from both sides.
  EXPECT_FALSE(ValidUsername(std::string(65, 'a')));
}

TEST(LoginLimiter, CountsPerAddressAndPerUser) {
  const Time t0{seconds(1000000)};
  // Five attempts per window. The user names in the first loop all differ, so only the address key
  // can fill up.
  LoginLimiter l(5, t0);
  // Five from one address pass, the sixth is refused until the first is over 60 s old.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(l.Allow("10.0.0.1", "u" + std::to_string(i), t0 + seconds(i)));
  EXPECT_FALSE(l.Allow("10.0.0.1", "other", t0 + seconds(10)));
  EXPECT_FALSE(l.Allow("10.0.0.1", "other", t0 + seconds(60) - std::chrono::microseconds(1)));
  // At 60 s the first attempt has left the window (only times strictly after now - 60 s stay).
  EXPECT_TRUE(l.Allow("10.0.0.1", "other", t0 + seconds(60)));
  // The window now holds the attempts at 1, 2, 3, 4 and 60 s, again five, so one expiry made room
  // for exactly one attempt.
  EXPECT_FALSE(l.Allow("10.0.0.1", "other2", t0 + seconds(60)));

  // Five on bob from five addresses make a sixth from a new address fail on the user key.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("10.1.0." + std::to_string(i), "bob", t0));
  // This address has no attempts yet, so the refusal can only come from the five on bob.
  EXPECT_FALSE(l.Allow("10.2.0.1", "bob", t0 + seconds(1)));
  // The refused attempt did not count for its address.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(l.Allow("10.2.0.1", "x" + std::to_string(i), t0 + seconds(2)));
}

TEST(LoginLimiter, RefusedAttemptsDoNotExtendTheBlock) {
  const Time t0{seconds(1000000)};
  LoginLimiter l(5, t0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("a", "bob", t0));
  // If these 59 refusals were counted, those from 2 to 59 s would still fill the window at 61 s
  // and the last check would fail.
  for (int i = 1; i < 60; ++i) EXPECT_FALSE(l.Allow("a", "bob", t0 + seconds(i)));
  EXPECT_TRUE(l.Allow("a", "bob", t0 + seconds(61)));
}

TEST(LoginLimiter, CountsAttemptsFromManyThreadsExactly) {
  // The check and the recording are one step: racing callers never get more than n through
  // on a key, while the whole-table pruning runs under them.
  const Time t0{seconds(1000000)};
  LoginLimiter l(5, t0);
  std::atomic<int> allowed{0}, allowed_bob{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Starting 61 s after construction makes the whole-table pruning due during the race. The
        // 200 times span under a millisecond, so no counted attempt expires meanwhile.
        Time now = t0 + seconds(61) + std::chrono::microseconds(i);
        // One address with 1600 different user names: only the address key can limit these calls.
        // The next call is the reverse, one user name from 1600 addresses.
        if (l.Allow("10.9.9.9", "u" + std::to_string(t * 1000 + i), now)) ++allowed;
        if (l.Allow("10.8." + std::to_string(t) + "." + std::to_string(i), "bob", now)) {
          ++allowed_bob;
        }
      }
    });
  }
  // The counters are final only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 5);
  EXPECT_EQ(allowed_bob.load(), 5);
}

TEST(LoginLimiter, KeepsTheTableBounded) {
  const Time t0{seconds(1000000)};
  LoginLimiter l(5, t0);
  // The long texts differ only in their last digits. Keys cut to a fixed length would merge, and
  // the sixth attempt would be refused; 100 addresses and 100 users must give 200 keys.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(l.Allow(std::string(10000, 'a') + std::to_string(i),
                        std::string(100000, 'u') + std::to_string(i), t0));
  }
  EXPECT_EQ(l.Keys(), 200u);
  // The next call after a quiet minute prunes everything old.
  EXPECT_TRUE(l.Allow("b", "carol", t0 + seconds(61)));
  // Only the address and the user of the call just made are left.
  EXPECT_EQ(l.Keys(), 2u);
  // A refused attempt leaves no empty key behind.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("c", "dave", t0 + seconds(62)));
  EXPECT_FALSE(l.Allow("new-address", "dave", t0 + seconds(62)));
  // The keys are b, carol, c and dave. The attempt at 61 s is still in the window, and new-address
  // was refused because of dave and left no entry.
  EXPECT_EQ(l.Keys(), 4u);
}

}  // namespace
}  // namespace zv::auth
