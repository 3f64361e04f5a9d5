// Stops the worker pools once every test of the program has run, as the framework does at its
// last unload, so that no pool thread outlives the process's static objects.
#include <gtest/gtest.h>

#include "image/core/ThreadPool.h"

namespace {
class PoolEnvironment : public ::testing::Environment {
public:
  void TearDown() override { StopThreadPools(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);
} // namespace
