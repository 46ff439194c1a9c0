/*
 * Checks that a SchemaError converted to an EngineError reports the Schema category.
 */
#include <gtest/gtest.h>

#include "error.h"

TEST(Smoke, EngineErrorCategory) {
  tarnwick::EngineError e = tarnwick::SchemaError::unknown_collection(7);
  EXPECT_EQ(e.category(), tarnwick::EngineError::Category::Schema);
}
