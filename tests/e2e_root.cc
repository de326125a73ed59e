// Linked into every end-to-end test binary: its tests run programs inside
// simulated hosts, each in a mount namespace of its own, which only root
// may make.  Run by another user, the binary skips all its tests with the
// reason instead of failing each of them; ctest counts it as skipped.
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class NeedsRoot : public ::testing::Environment {
  public:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "this test program needs root to run: each simulated host is a mount "
                            "namespace of its own";
        }
    }
};

// Registered before main runs; GoogleTest owns the environment.
::testing::Environment *const kNeedsRoot = ::testing::AddGlobalTestEnvironment(new NeedsRoot);

}  // namespace
