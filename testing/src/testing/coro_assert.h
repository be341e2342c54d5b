// Test support: assertions for coroutines. ASSERT_* returns, which a coroutine cannot: these
// co_return.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }
#define CO_ASSERT_OK(result)                                              \
  if (!(result)) {                                                        \
    ADD_FAILURE() << #result " failed: " << (result).error().to_string(); \
    co_return;                                                            \
  }
