/*
 * Checks that wrapped errors keep both text and identity, that typed details are found through the
 * chain, and that the result macros pass failures up. The small helpers below halve numbers to
 * give the macros a failure at a chosen depth.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace zv {
namespace {

const Error& ErrSentinel() {
  static const Error e("sentinel");
  return e;
}

struct Detail {
  std::string field;
};

TEST(Error, WrapChainsTextAndKeepsIdentity) {
  Error e = Wrap(Wrap(ErrSentinel(), "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel()));
  // A fresh error has its own representation, so an equal text does not match.
  EXPECT_FALSE(Is(e, Error("sentinel"))) << "identity, not text";
  EXPECT_FALSE(Is(Error("x"), ErrSentinel()));
}

TEST(Error, AsFindsDetailAnywhereInChain) {
  Error typed = Error::WithDetail("validation: code", Detail{"code"});
  Error e = Wrap(typed, "create");
  const Detail* d = As<Detail>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field, "code");
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(Error, ErrorfAndWrapErrorf) {
  EXPECT_EQ(Errorf("n={} s={}", 3, "x").message(), "n=3 s=x");
  // The sentinel appears twice: as the cause that Is() finds and as a format argument that
  // supplies its text.
  Error e = WrapErrorf(ErrSentinel(), "failed ({})", ErrSentinel());
  EXPECT_EQ(e.message(), "failed (sentinel)");
  EXPECT_TRUE(Is(e, ErrSentinel()));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd: {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  ZV_ASSIGN_OR_RETURN(int h, Half(v));
  ZV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Result<void> Check(int v) {
  ZV_TRY(Quarter(v));
  return Ok();
}

TEST(Result, PropagatesErrorsAndValues) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and the second Half fails on it, so the message names 3, not 6.
  EXPECT_EQ(Quarter(6).error().message(), "odd: 3");
  EXPECT_TRUE(Check(4).ok());
  // Half(2) is 1, which is odd, so the failure crosses two functions.
  EXPECT_FALSE(Check(2).ok());
  Result<int> bad = Errorf("boom");
  EXPECT_THROW((void)bad.value(), ErrorException);
  EXPECT_THROW(std::move(bad).ValueOrThrow(), ErrorException);
}

}  // namespace
}  // namespace zv
