// The service host on the stand-in service control manager: the reports it
// sends, the log it leaves, and how it stops, normally and under faults.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "host_control.h"
#include "log/checkpoint_log.h"
#include "service/service.h"
#include "tests/host/service_harness.h"

namespace {

TEST_F(ServiceTest, StartedFromAConsoleExitsWith1063AndLogsNothing) {
  EXPECT_EQ(1063, RunServiceProcess());
  EXPECT_FALSE(FileExists(kLogFileName));
  EXPECT_TRUE(host::Reports().empty());
}

TEST_F(ServiceTest, NormalStartRunsTheJobAndStopsOnStop) {
  StartRunning();
  EXPECT_EQ(kStartReports, Reports());
  std::vector<std::string> lines = Checkpoints();
  EXPECT_EQ(kStartLines, Without(lines, "Chpoint Find RegKey"));
  // The worker's line comes after "ServiceMain 5", anywhere among the rest.
  auto find = std::find(lines.begin(), lines.end(), "Chpoint Find RegKey");
  EXPECT_GT(find - lines.begin(), 4);
  EXPECT_EQ("01000000", Hex(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").data));

  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"3 13 0 0 1 3000", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ(Concat(kStartLines, {"Chpoint ServiceCtrlHandler 0x1", "", "Chpoint SERVICE_CONTROL_STOP !!!",
                                 "Chpoint Kill Service !!!"}),
            Without(Checkpoints(), "Chpoint Find RegKey"));
  ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
  // The stop event is closed; the worker's handle is kept, never closed.
  EXPECT_EQ(1, host::OpenHandleCount());
  EXPECT_EQ(SERVICE_STOP_PENDING, CurrentState.load());
}

TEST_F(ServiceTest, ShutdownStopsLikeStop) {
  StartRunning();
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_SHUTDOWN, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"3 13 0 0 1 3000", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ(Concat(kStartLines, {"Chpoint ServiceCtrlHandler 0x5", "", "Chpoint SERVICE_CONTROL_STOP !!!",
                                 "Chpoint Kill Service !!!"}),
            Without(Checkpoints(), "Chpoint Find RegKey"));
}

TEST_F(ServiceTest, EveryOtherControlIsLoggedAndAnsweredWithTheCurrentState) {
  struct Case {
    DWORD code;
    const char* hex;
    const char* message;  // null: the control has none
  };
  const Case cases[] = {
      {SERVICE_CONTROL_PAUSE, "0x2", "SERVICE_CONTROL_PAUSE !!!"},
      {SERVICE_CONTROL_CONTINUE, "0x3", "SERVICE_CONTROL_CONTINUE !!!"},
      {SERVICE_CONTROL_INTERROGATE, "0x4", "SERVICE_CONTROL_INTERROGATE !!!"},
      {SERVICE_CONTROL_PARAMCHANGE, "0x6", nullptr},
      {SERVICE_CONTROL_NETBINDADD, "0x7", nullptr},
      {SERVICE_CONTROL_NETBINDREMOVE, "0x8", nullptr},
      {SERVICE_CONTROL_NETBINDENABLE, "0x9", nullptr},
      {SERVICE_CONTROL_NETBINDDISABLE, "0xa", nullptr},
      {SERVICE_CONTROL_DEVICEEVENT, "0xb", "SERVICE_CONTROL_DEVICEEVENT !!!"},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, "0xc", "SERVICE_CONTROL_HARDWAREPROFILECHANGE !!!"},
      {0, "0x0", nullptr},
      {13, "0xd", nullptr},
      {0x40, "0x40", nullptr},
      {0x80, "0x80", nullptr},
      {0xFF, "0xff", nullptr},
      {0xDEADBEEF, "0xdeadbeef", nullptr},
  };
  StartRunning();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    size_t lines = Checkpoints().size(), reports = host::Reports().size();
    ASSERT_TRUE(host::SendControl(c.code, kWaitMs));
    std::vector<std::string> expected = {std::string("Chpoint ServiceCtrlHandler ") + c.hex, ""};
    if (c.message) expected.push_back(std::string("Chpoint ") + c.message);
    std::vector<std::string> now = Checkpoints();
    EXPECT_EQ(expected, std::vector<std::string>(now.begin() + lines, now.end()));
    std::vector<std::string> sent = Reports();
    EXPECT_EQ(std::vector<std::string>{"4 13 0 0 0 0"}, std::vector<std::string>(sent.begin() + reports, sent.end()));
  }
  // Pause changed nothing: the service still stops normally.
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ("1 13 0 0 0 0", Reports().back());
}

TEST_F(ServiceTest, StartUpFailures) {
  struct Case {
    const char* what;
    const char* call;
    int nth;
    DWORD error;
    std::vector<std::string> lines;
    std::vector<std::string> reports;
  };
  const std::vector<std::string> sm = {"Chpoint ServiceMain 1", "Chpoint ServiceMain 2", "Chpoint ServiceMain 3",
                                       "Chpoint ServiceMain 4", "Chpoint ServiceMain 5"};
  auto first = [&](size_t n) { return std::vector<std::string>(sm.begin(), sm.begin() + n); };
  const Case cases[] = {
      {"first start-pending report refused", "SetServiceStatus", 1, ERROR_INVALID_DATA,
       Concat(first(2), {"Chpoint Kill Service !!!"}), {"2 8 0 0 1 3000 refused", "1 13 0 0 0 0"}},
      {"second start-pending report refused", "SetServiceStatus", 2, ERROR_INVALID_DATA,
       Concat(first(4), {"Chpoint Kill Service !!!"}),
       {"2 8 0 0 1 3000", "2 8 0 0 2 1000 refused", "1 13 0 0 0 0"}},
      {"running report refused", "SetServiceStatus", 3, ERROR_INVALID_DATA,
       Concat(first(4), {"Chpoint Kill Service !!!"}),
       {"2 8 0 0 1 3000", "2 8 0 0 2 1000", "4 13 0 0 0 0 refused", "1 13 0 0 0 0"}},
      // Creation failures are reported as failures, with the reason.
      {"stop event not created", "CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY, first(3),
       {"2 8 0 0 1 3000", "1 13 8 0 0 0"}},
      {"worker thread not created", "CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY,
       Concat(first(5), {"Chpoint Start Thread fail"}),
       {"2 8 0 0 1 3000", "2 8 0 0 2 1000", "4 13 0 0 0 0", "1 13 8 0 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::FailCall(c.call, c.nth, false, c.error);
    StartProcess();
    EXPECT_EQ(0, WaitForExit());
    // main waits for the stop's last line even when ServiceMain's thread wrote it.
    EXPECT_EQ(c.lines, Checkpoints());
    EXPECT_EQ(c.reports, Reports());
    ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    EXPECT_EQ(c.lines, Checkpoints()) << "lines written after the process would have ended";
    EXPECT_EQ(0, host::OpenHandleCount()) << "the stop event was not closed";
    EXPECT_EQ(0, host::BadHandleUses());
    host::ClearFaults();
  }
}

TEST_F(ServiceTest, HandlerThatCannotBeRegisteredEndsServiceMainSilently) {
  host::FailCall("RegisterServiceCtrlHandlerA", 1, false, ERROR_INVALID_PARAMETER);
  StartProcess();
  ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
  EXPECT_EQ(std::vector<std::string>{"Chpoint ServiceMain 1"}, Checkpoints());
  EXPECT_TRUE(host::Reports().empty());
  EXPECT_EQ(0, host::CallCount("CreateEventA"));
}

TEST_F(ServiceTest, RefusedStopPendingReportStopsTwice) {
  StartRunning();
  host::FailCall("SetServiceStatus", 1, false, ERROR_INVALID_DATA);
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"3 13 0 0 1 3000 refused", "1 13 0 0 0 0", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ(Concat(kStartLines, {"Chpoint ServiceCtrlHandler 0x1", "", "Chpoint SERVICE_CONTROL_STOP !!!",
                                 "Chpoint Kill Service !!!", "Chpoint Kill Service !!!"}),
            Without(Checkpoints(), "Chpoint Find RegKey"));
}

TEST_F(ServiceTest, RefusedStoppedReportsAreRetriedUpToTheBound) {
  // n refused reports leave n + 1 lines, up to the bound of retries; past
  // it the service gives up (and the dispatcher is never released).
  for (int refused = 0; refused <= kMaxStopReportRetries + 1; ++refused) {
    SCOPED_TRACE(::testing::Message() << refused << " refused");
    ResetPlatform();
    SetValue(InstancePath(kServiceTestAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 16));
    StartRunning();
    // The stop-pending report goes through; the stopped ones are refused.
    for (int i = 0; i < refused; ++i) host::FailCall("SetServiceStatus", 2 + i, false, ERROR_INVALID_DATA);
    ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
    int attempts = std::min(refused, kMaxStopReportRetries) + 1;
    std::vector<std::string> reports = Concat(kStartReports, {"3 13 0 0 1 3000"});
    for (int i = 0; i < attempts; ++i) reports.push_back(i < refused ? "1 13 0 0 0 0 refused" : "1 13 0 0 0 0");
    EXPECT_EQ(reports, Reports());
    std::vector<std::string> lines = Without(Checkpoints(), "Chpoint Find RegKey");
    EXPECT_EQ(attempts, CountLine(lines, "Chpoint Kill Service !!!"));
    if (refused <= kMaxStopReportRetries) {
      EXPECT_EQ(0, WaitForExit());
    } else {
      EXPECT_TRUE(host::DispatcherRunning());
      host::EndDispatcher();
      WaitForExit();
    }
    ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    EXPECT_EQ(0, host::BadHandleUses()) << "the stop event was signalled after it was closed";
    host::ClearFaults();
  }
}

TEST_F(ServiceTest, RefusedAnswerStopsTheService) {
  StartRunning();
  host::FailCall("SetServiceStatus", 1, false, ERROR_INVALID_DATA);
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"4 13 0 0 0 0 refused", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ(Concat(kStartLines, {"Chpoint ServiceCtrlHandler 0x4", "", "Chpoint SERVICE_CONTROL_INTERROGATE !!!",
                                 "Chpoint Kill Service !!!"}),
            Without(Checkpoints(), "Chpoint Find RegKey"));
  ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
}

TEST_F(ServiceTest, ControlsDuringStartUpAreAnsweredStartPending) {
  // Delivered while ServiceMain creates its event, before the running report.
  host::SetCallHook([](const char* call, int) {
    if (std::string(call) == "CreateEventA") host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs);
  });
  StartProcess();
  ASSERT_TRUE(host::WaitForState(SERVICE_RUNNING, kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"2 8 0 0 1 3000", "2 8 0 0 0 0", "2 8 0 0 2 1000", "4 13 0 0 0 0"}),
            Reports());
  WaitForWorker();
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
}

TEST_F(ServiceTest, StopBeforeRunningIsFinalAndNothingIsReportedAfterIt) {
  host::SetCallHook([](const char* call, int) {
    if (std::string(call) == "CreateEventA") host::SendControl(SERVICE_CONTROL_STOP, kWaitMs);
  });
  StartProcess();
  EXPECT_EQ(0, WaitForExit());
  ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"2 8 0 0 1 3000", "3 13 0 0 1 3000", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ((std::vector<std::string>{"Chpoint ServiceMain 1", "Chpoint ServiceMain 2", "Chpoint ServiceMain 3",
                                      "Chpoint ServiceCtrlHandler 0x1", "", "Chpoint SERVICE_CONTROL_STOP !!!",
                                      "Chpoint Kill Service !!!", "Chpoint ServiceMain 4"}),
            Checkpoints());
  EXPECT_EQ(0, host::CallCount("CreateThread")) << "the worker started after a stop";
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  EXPECT_EQ(0, host::OpenHandleCount());
}

// A stop racing each step of start-up: whatever the interleaving, the
// reports stay in order, the service stops, and no handle is misused.
TEST_F(ServiceTest, StopRacingStartUp) {
  // The stop is posted as one of the three start-up reports is made, or as
  // the worker is created.
  struct Point {
    const char* call;
    int before;
  };
  const Point points[] = {{"SetServiceStatus", 0}, {"SetServiceStatus", 1}, {"SetServiceStatus", 2}, {"CreateThread", 0}};
  for (const Point& point : points) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(::testing::Message() << "stop posted at " << point.call << " #" << point.before << ", round "
                                        << round);
      ResetPlatform();
      host::SetCallHook([point](const char* call, int before) {
        if (std::string(call) == point.call && before == point.before) host::PostControl(SERVICE_CONTROL_STOP);
      });
      StartProcess();
      EXPECT_EQ(0, WaitForExit());
      ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
      ASSERT_TRUE(host::JoinThreads(kWaitMs));
      host::SetCallHook(nullptr);

      std::vector<std::string> reports = Reports();
      ASSERT_GE(reports.size(), 2u);
      EXPECT_EQ("1 13 0 0 0 0", reports.back());
      EXPECT_EQ("3 13 0 0 1 3000", reports[reports.size() - 2]);
      for (size_t i = 0; i + 2 < reports.size(); ++i)
        EXPECT_EQ(kStartReports[i], reports[i]) << "a start-up report after the stop began";
      EXPECT_EQ(1, CountLine(Checkpoints(), "Chpoint Kill Service !!!"));
      EXPECT_EQ(0, host::BadHandleUses());
      EXPECT_LE(host::OpenHandleCount(), 1) << "only the worker's handle may stay open";
    }
  }
}

}  // namespace
