#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, EmptyIsSuccessAndWrappingKeepsCauseAndText) {
  base::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");

  const base::Error timeout("timeout");
  base::Error wrapped = base::errorf("failed to read response header: {}", timeout);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped.message(), "failed to read response header: timeout");
  EXPECT_EQ(wrapped.cause(), timeout);
  EXPECT_TRUE(wrapped.is(timeout));
  EXPECT_FALSE(timeout.is(wrapped));
  EXPECT_FALSE(wrapped.is(base::Error("timeout")));  // same text, different failure

  // A success among the arguments wraps nothing.
  base::Error plain = base::errorf("count {} {}", 3, ok);
  EXPECT_EQ(plain.message(), "count 3 ");
  EXPECT_FALSE(plain.cause());
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> base::Result<int> {
    if (v % 2) return base::fail(base::errorf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd value 3");
  EXPECT_EQ(fmt::format("[{}]", half(5).error()), "[odd value 5]");
}

}  // namespace
