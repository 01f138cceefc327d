#include "service_harness.h"

#include <algorithm>
#include <cstdio>

#include "service/service.h"

const char kServiceTestAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

std::string Describe(const host::StatusReport& report) {
  const SERVICE_STATUS& s = report.status;
  char text[128];
  std::snprintf(text, sizeof text, "%u %u %u %u %u %u%s%s%s", s.dwCurrentState, s.dwControlsAccepted,
                s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint,
                report.accepted ? "" : " refused", report.lost ? " lost" : "",
                report.afterStopped ? " after stopped" : "");
  return text;
}

std::vector<std::string> Reports() {
  std::vector<std::string> out;
  for (const auto& report : host::Reports()) {
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), report.status.dwServiceType);
    out.push_back(Describe(report));
  }
  return out;
}

std::vector<std::string> Checkpoints() {
  std::vector<std::string> lines = ReadLogLines();
  if (lines.size() >= 2 && lines[1] == " Ver: 1.0.0.4 ====") lines.erase(lines.begin(), lines.begin() + 2);
  return lines;
}

int CountLine(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> Without(std::vector<std::string> lines, const std::string& line) {
  lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
  return lines;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kStartLines = {
    "Chpoint ServiceMain 1", "Chpoint ServiceMain 2",        "Chpoint ServiceMain 3", "Chpoint ServiceMain 4",
    "Chpoint ServiceMain 5", "Chpoint Start Thread Success", "Chpoint ServiceMain 6"};
const std::vector<std::string> kStartReports = {"2 8 0 0 1 3000", "2 8 0 0 2 1000", "4 13 0 0 0 0"};

void ServiceTest::SetUp() {
  ResetPlatform();
  scratch_ = EnterScratchDir();
  SetValue(InstancePath(kServiceTestAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 16));
}

void ServiceTest::TearDown() {
  if (started_ && !host::ProcessEnded()) {
    host::EndDispatcher();
    EXPECT_TRUE(host::WaitUntil([] { return host::ProcessEnded(); }, kWaitMs)) << "main never returned";
  }
  host::SetCallHook(nullptr);
  EXPECT_TRUE(host::JoinThreads(kWaitMs)) << "a thread of the service never ended";
  EXPECT_EQ(0, host::BadHandleUses()) << "a closed or unknown handle was used";
  EXPECT_EQ(0, host::OpenKeyCount());
  EXPECT_EQ(std::vector<std::string>{}, host::ScheduleFailures());
  EXPECT_EQ(0, host::ReportsAfterStopped()) << "a status report after the accepted SERVICE_STOPPED";
  LeaveScratchDir(scratch_);
  ResetPlatform();
}

void ServiceTest::StartProcess() {
  host::ConnectDispatcher();
  startTick_ = GetTickCount64();
  started_ = true;
  host::StartThread(
      [this] {
        exitCode_ = RunServiceProcess();
        exitTick_ = GetTickCount64();
        exitLines_ = Checkpoints();
        host::EndProcess();
      },
      "main");
}

int ServiceTest::WaitForExit() {
  if (!host::WaitUntil([] { return host::ProcessEnded(); }, kWaitMs)) {
    ADD_FAILURE() << "the dispatcher never returned";
    host::EndDispatcher();
    if (!host::WaitUntil([] { return host::ProcessEnded(); }, kWaitMs)) ADD_FAILURE() << "main never returned";
  }
  return exitCode_;
}

void ServiceTest::WaitForStartUp() {
  ASSERT_TRUE(host::WaitUntil(
      [] {
        return host::CallCount("WaitForSingleObject") > 0 && host::CallCount("CreateThread") > 0 &&
               host::RunningCreatedThreads() == 0;
      },
      kWaitMs))
      << "start-up never ended";
}

void ServiceTest::RunToTheEnd() {
  StartProcess();
  EXPECT_EQ(0, WaitForExit());
  ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  host::SetCallHook(nullptr);
}

void ServiceTest::StartRunning() {
  StartProcess();
  WaitForStartUp();
}

std::vector<std::string> ServiceTest::LinesAtExit() {
  EXPECT_TRUE(host::ProcessEnded());
  return exitLines_;
}

bool OnThread(const std::thread::id& id) { return std::this_thread::get_id() == id; }

void ServiceTest::FreshRegistry() {
  started_ = false;
  ResetPlatform();
  SetValue(InstancePath(kServiceTestAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 16));
}
