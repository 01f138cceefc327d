// The worker's routine on its own: the job of one start, then return 0.
#include "service/worker.h"

#include "tests/expected_settings.h"
#include "tests/test_support.h"

namespace {

const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

class WorkerTest : public ClassRootLogTest {};

TEST_F(WorkerTest, RunsTheJobAndReturnsZero) {
  SetValue(InstancePath(kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
  EXPECT_EQ(0u, WorkerThreadProc(nullptr));
  for (const ExpectedValue& e : SevenValues(false)) {
    StoredValue value = ReadValue(InstancePath(kAdapter), e.name);
    ASSERT_TRUE(value.exists) << e.name;
    EXPECT_EQ(e.type, value.type) << e.name;
    EXPECT_EQ(e.hex, Hex(value.data)) << e.name;
  }
  EXPECT_EQ(std::vector<std::string>{"Chpoint Find RegKey"}, ReadLogLines());
}

}  // namespace
