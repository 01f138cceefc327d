// The worker's routine on its own: the job of one start, then return 0.
#include "service/worker.h"

#include "log/event_log.h"
#include "service/service.h"
#include "tests/expected_settings.h"
#include "tests/test_support.h"

namespace {

const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

class WorkerTest : public ClassRootLogTest {};

// The job asks the run, just before its first write, whether a stop has
// begun: once one has, it writes nothing (its event, 107, is pinned with
// the service's others in service_events_test.cc).
TEST_F(WorkerTest, RunsTheJobAndReturnsZero) {
  struct Case {
    const char* what;
    RunPhase phase;
    bool written;
  };
  const Case cases[] = {
      {"running", kRunRunning, true},
      {"a stop begun", kRunStopping, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    LeaveScratchDir(scratch_);
    scratch_ = EnterScratchDir();
    ResetStartOutcome();
    ResetServiceRun(&TheServiceRun);
    TheServiceRun.phase = c.phase;
    SetValue(InstancePath(kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
    const std::string before = DumpTree(ClassRootPath());
    EXPECT_EQ(0u, WorkerThreadProc(nullptr));
    if (c.written) {
      for (const ExpectedValue& e : SevenValues(false)) {
        StoredValue value = ReadValue(InstancePath(kAdapter), e.name);
        ASSERT_TRUE(value.exists) << e.name;
        EXPECT_EQ(e.type, value.type) << e.name;
        EXPECT_EQ(e.hex, Hex(value.data)) << e.name;
      }
    } else {
      EXPECT_EQ(before, DumpTree(ClassRootPath()));
    }
    EXPECT_EQ(std::vector<std::string>{"Chpoint Find RegKey"}, ReadLogLines());
  }
  ResetServiceRun(&TheServiceRun);
}

}  // namespace
