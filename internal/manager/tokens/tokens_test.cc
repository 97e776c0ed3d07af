/*
 * Tests Base64 coding, token minting, lookup keys, hashing and verification, and scope matching.
 * ReferenceHash builds hash texts with the argon2 library's own encoder, so the pooled derivation
 * is held against an outside result, also with parameters that Hash does not use. The table of
 * malformed hashes pairs each text with the start of the error expected from Verify. The tests
 * share no fixture, but their derivations draw on the same process-wide pool and slots.
 */
#include "internal/manager/tokens/tokens.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "internal/base/base64.h"
#include "internal/manager/tokens/argon2id.h"

namespace zv::tokens {
namespace {

// The reference library's own encoder, independent of our pooled derivation.
std::string ReferenceHash(std::string_view secret, std::string_view salt, uint32_t t, uint32_t m,
                          uint32_t p, size_t key_len) {
  // The encoded length counts the closing NUL, at which the string returned below ends.
  std::vector<char> out(argon2_encodedlen(t, m, p, static_cast<uint32_t>(salt.size()),
                                          static_cast<uint32_t>(key_len), Argon2_id));
  int rc = argon2id_hash_encoded(t, m, p, secret.data(), secret.size(), salt.data(), salt.size(),
                                 key_len, out.data(), out.size());
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a function with a result
  // cannot do.
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return std::string(out.data());
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  struct Case {
    std::string data, std_text, url_text;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two on which the
  // alphabets differ.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8", "-_8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.std_text);
    EXPECT_EQ(EncodeBase64Std(c.data), c.std_text);
    EXPECT_EQ(EncodeBase64URL(c.data), c.url_text);
    EXPECT_EQ(*DecodeBase64Std(c.std_text), c.data);
    EXPECT_EQ(*DecodeBase64URL(c.url_text), c.data);
  }
  // The byte "f" is 0x66: its 8 bits fill Z (25) and the top two bits of g (32). In "Zh" the h
  // (33) sets one of the four spare bits, and accepting it would give the same byte a second text.
  for (std::string_view bad : {"Zg==", "Zm9v=", "Z", "Zh", "Zm9", "Zm 9v", "-_8", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    // "Zh" and "Zm9" leave non-zero unused bits; "-_8" is the URL alphabet.
    EXPECT_FALSE(DecodeBase64Std(bad).ok());
  }
  EXPECT_FALSE(DecodeBase64URL("+/8").ok());
}

TEST(Tokens, MintGivesDistinctURLSafeTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = Mint();
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), 35u);
    EXPECT_EQ(t->substr(0, 3), "zv_");
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
        std::string::npos);
    EXPECT_TRUE(DecodeBase64URL(t->substr(3)).ok());
    seen.insert(*t);
  }
  // The set drops repeats, so a token minted twice would leave fewer than 20.
  EXPECT_EQ(seen.size(), 20u);
}

// A text names its row by its first 8 bytes: the key is fixed by the text's first 11
// characters (and the top bits of the 12th), whatever follows; texts of another form have none.
TEST(Tokens, LookupKeyIsTheTextsFirstEightBytes) {
  auto minted = Mint();
  ASSERT_TRUE(minted.ok());
  auto key = LookupKey(*minted);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, EncodeBase64URL(DecodeBase64URL(minted->substr(3))->substr(0, 8)));
  EXPECT_EQ(key->size(), 11u);

  // 3 + 11 + 21 = 35 characters, the length LookupKey demands. The last one lies in the final
  // three bytes, past the key; index 3 is the first after the prefix and lies in the key's first
  // byte.
  const std::string base = "zv_" + std::string(11, 'A') + std::string(21, 'b');
  std::string other_secret = base;
  other_secret.back() = 'c';
  std::string other_key = base;
  other_key[3] = 'B';
  EXPECT_EQ(LookupKey(other_secret), LookupKey(base));
  EXPECT_NE(LookupKey(other_key), LookupKey(base));
  EXPECT_EQ(LookupKey(base), "AAAAAAAAAAA");

  // The texts with '+' and '=' keep the right prefix and length, so only the decoder can refuse
  // them; the others fail the checks before it.
  for (const std::string& bad : {base.substr(0, 34), base + "b", "zv-" + base.substr(3),
                                 "xx_" + base.substr(3), base.substr(0, 20) + "+" + base.substr(21),
                                 base.substr(0, 20) + "=" + base.substr(21), std::string("zv_")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LookupKey(bad).has_value());
  }
}

TEST(Tokens, HashHasTheStoredFormAndVerifies) {
  auto a = Hash("correct horse");
  auto b = Hash("correct horse");
  ASSERT_TRUE(a.ok() && b.ok());
  // Each call draws its own salt, so one secret gives two texts.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 97u);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u);
  for (const auto& h : {*a, *b}) {
    EXPECT_TRUE(*Verify("correct horse", h));
    auto wrong = Verify("correct horsE", h);
    // An error must not pass for a mismatch, so the result is checked before its value.
    ASSERT_TRUE(wrong.ok());
    EXPECT_FALSE(*wrong);
  }
}

TEST(Tokens, PooledDerivationMatchesTheReferenceLibrary) {
  const std::string salt = "0123456789abcdef";
  std::string ref = ReferenceHash("s3cret", salt, 1, 65536, 4, 32);
  // Same key as the reference's encoded text, and our text verifies there and here.
  auto key = DeriveArgon2id(Context::Background(), "s3cret", salt, {65536, 1, 4}, 32);
  ASSERT_TRUE(key.ok());
  std::string ours =
      "$argon2id$v=19$m=65536,t=1,p=4$" + EncodeBase64Std(salt) + "$" + EncodeBase64Std(*key);
  EXPECT_EQ(ours, ref);
  EXPECT_EQ(argon2id_verify(ours.c_str(), "s3cret", 6), ARGON2_OK);

  // Concurrent derivations share the pool and still agree. More callers than slots queue, and on
  // a loaded machine a caller may give up its two-second turn with ErrBusy: that caller asks
  // again, so only a wrong key or another error fails.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  threads.reserve(12);
  // Bounds the retries, so slots that stay busy fail the count below instead of hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto r = Verify("s3cret", ref);
      while (!r.ok() && Is(r.error(), ErrBusy()) && std::chrono::steady_clock::now() < give_up) {
        r = Verify("s3cret", ref);
      }
      if (r.ok() && *r) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

TEST(Tokens, VerifyTakesParametersFromTheText) {
  std::string salt = "saltsaltsaltsalt";
  struct Case {
    uint32_t t, m, p;
    size_t key_len;
  };
  // The memory costs differ from Hash's default, so Verify must take them from the text. The last
  // case asks for 75000 KiB, above the 64 MiB the pool serves, and no multiple of 4 * 4 lanes =
  // 16: Argon2 rounds it down to 74992, and both sides must do so alike.
  for (const Case& c : {Case{3, 4096, 1, 16}, Case{2, 16384, 2, 24}, Case{1, 300000 / 4, 4, 32}}) {
    SCOPED_TRACE(c.m);
    std::string h = ReferenceHash("pw", salt, c.t, c.m, c.p, c.key_len);
    EXPECT_TRUE(*Verify("pw", h));
    EXPECT_FALSE(*Verify("pX", h));
  }
  // Any version text is accepted.
  std::string h = ReferenceHash("pw", salt, 1, 4096, 1, 16);
  std::string v16 = h;
  v16.replace(v16.find("v=19"), 4, "v=16");
  EXPECT_TRUE(*Verify("pw", v16));
  // The replacement holds no '$', so the text still splits into six pieces.
  std::string vx = h;
  vx.replace(vx.find("v=19"), 4, "whatever");
  EXPECT_TRUE(*Verify("pw", vx));
}

TEST(Tokens, VerifyRefusesMalformedAndUnboundedHashes) {
  const std::string salt = EncodeBase64Std("saltsaltsaltsalt");
  const std::string key = EncodeBase64Std(std::string(32, 'k'));
  // The head is fixed, so a case varies only the pieces it passes in.
  auto text = [&](const std::string& params, const std::string& s, const std::string& k) {
    return "$argon2id$v=19$" + params + "$" + s + "$" + k;
  };
  struct Case {
    std::string name, hash, error;
  };
  // The out-of-range cases hold numbers that scan: 4294967295 fits 64 bits but exceeds 262144, and
  // 16 KiB is below 8 * 4 lanes = 32. The 20-digit number does not fit and fails in the scan
  // itself. The URL-alphabet key has four bytes, the least allowed, so its alphabet is what
  // refuses it.
  const Case kCases[] = {
      {"five pieces", "$argon2id$v=19$m=65536,t=1,p=4$" + salt, "tokens: bad hash format"},
      {"seven pieces", text("m=65536,t=1,p=4", salt, key) + "$x", "tokens: bad hash format"},
      {"argon2i", "$argon2i$v=19$m=65536,t=1,p=4$" + salt + "$" + key, "tokens: bad hash format"},
      {"empty", "", "tokens: bad hash format"},
      {"params unscannable", text("m=x,t=1,p=4", salt, key), "tokens: bad hash parameters"},
      {"params out of order", text("t=1,m=65536,p=4", salt, key), "tokens: bad hash parameters"},
      {"params overflow", text("m=99999999999999999999,t=1,p=4", salt, key),
       "tokens: bad hash parameters"},
      {"huge memory", text("m=4294967295,t=1,p=4", salt, key),
       "tokens: hash parameters out of range"},
      {"negative memory", text("m=-1,t=1,p=4", salt, key), "tokens: hash parameters out of range"},
      {"memory below lanes", text("m=16,t=1,p=4", salt, key),
       "tokens: hash parameters out of range"},
      {"zero passes", text("m=65536,t=0,p=4", salt, key), "tokens: hash parameters out of range"},
      {"huge passes", text("m=65536,t=100000,p=4", salt, key),
       "tokens: hash parameters out of range"},
      {"zero lanes", text("m=65536,t=1,p=0", salt, key), "tokens: hash parameters out of range"},
      {"lanes 256", text("m=65536,t=1,p=256", salt, key), "tokens: hash parameters out of range"},
      {"empty key", text("m=65536,t=1,p=4", salt, ""), "tokens: hash key length out of range"},
      {"short salt", text("m=65536,t=1,p=4", EncodeBase64Std("abc"), key),
       "tokens: hash salt length out of range"},
      {"padded salt", text("m=65536,t=1,p=4", salt + "==", key), "tokens: bad hash salt: "},
      {"padded key", text("m=65536,t=1,p=4", salt, key + "="), "tokens: bad hash key: "},
      {"URL alphabet key", text("m=65536,t=1,p=4", salt, EncodeBase64URL("\xfb\xff\xfb\xff")),
       "tokens: bad hash key: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Verify("pw", c.hash);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 matches the start only, which leaves the decoder's own wording after
    // it open.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    EXPECT_FALSE(CheckHash(c.hash).ok());
  }
  // Trailing text after the third parameter is ignored.
  std::string h = ReferenceHash("pw", "saltsaltsaltsalt", 1, 4096, 1, 16);
  h.replace(h.find("p=1"), 3, "p=1,extra");
  EXPECT_TRUE(*Verify("pw", h));
}

TEST(Tokens, HasScopeIsExact) {
  std::vector<std::string> scopes = {"links:read", "links:write"};
  EXPECT_TRUE(HasScope(scopes, "links:write"));
  EXPECT_FALSE(HasScope(scopes, "Links:Read"));
  EXPECT_FALSE(HasScope(scopes, "links:rea"));
  EXPECT_FALSE(HasScope({}, "links:read"));
  // Pins the order as well as the names, since vectors compare element by element.
  EXPECT_EQ(AllScopes(),
            (std::vector<std::string>{"links:read", "links:write", "tokens:admin", "nodes:admin"}));
}

}  // namespace
}  // namespace zv::tokens
