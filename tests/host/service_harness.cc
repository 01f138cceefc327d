#include "service_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "service/service.h"

const char kServiceTestAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

std::string Describe(const host::StatusReport& report) {
  const SERVICE_STATUS& s = report.status;
  std::string state;
  switch (s.dwCurrentState) {
    case SERVICE_STOPPED:
      state = "STOPPED";
      break;
    case SERVICE_START_PENDING:
      state = "START_PENDING";
      break;
    case SERVICE_STOP_PENDING:
      state = "STOP_PENDING";
      break;
    case SERVICE_RUNNING:
      state = "RUNNING";
      break;
    default:
      state = "state " + std::to_string(s.dwCurrentState);
  }
  std::string text =
      state + " controls " + std::to_string(s.dwControlsAccepted) + " exit " + std::to_string(s.dwWin32ExitCode);
  if (s.dwServiceSpecificExitCode != 0) text += " specific " + std::to_string(s.dwServiceSpecificExitCode);
  text += " checkpoint " + std::to_string(s.dwCheckPoint) + " hint " + std::to_string(s.dwWaitHint);
  if (!report.accepted) text += " refused";
  if (report.lost) text += " lost";
  if (report.afterStopped) text += " after stopped";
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
  if (lines.size() >= 2 && lines[1] == " Ver: " + ExpectedVersion() + " ====") lines.erase(lines.begin(), lines.begin() + 2);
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
const std::vector<std::string> kStartReports = {"START_PENDING controls 8 exit 0 checkpoint 1 hint 3000",
                                                "START_PENDING controls 8 exit 0 checkpoint 2 hint 1000",
                                                "RUNNING controls 13 exit 0 checkpoint 0 hint 0"};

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
  if (!callsMayFollowStopped_) {
    EXPECT_EQ(std::vector<std::string>{}, host::CallsAfterStopped()) << "calls after the accepted SERVICE_STOPPED";
  }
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
  // Ended through ExitProcess: main never returned, and the log is as the
  // process left it now.
  DWORD code;
  if (host::ExitProcessCode(&code)) {
    exitCode_ = static_cast<int>(code);
    exitLines_ = Checkpoints();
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

bool ServiceMainReturned() { return host::WaitForServiceMainReturn(0); }

bool Accepted(DWORD state) { return host::WaitForState(state, 0); }

void InjectStartUpFailure(const StartUpFailure& failure, host::CallHook also) {
  host::FailCall(failure.call, failure.nth, false, failure.error);
  if (failure.errorOfTheLogWrite == 0) {
    if (also) host::SetCallHook(also);
    return;
  }
  struct Failing {
    std::mutex lock;
    bool failed = false;
    std::thread::id thread;
  };
  auto failing = std::make_shared<Failing>();
  host::SetCallHook([failing, failure, also](const char* call, int before) {
    if (also) also(call, before);
    std::lock_guard<std::mutex> guard(failing->lock);
    if (!failing->failed && std::strcmp(call, failure.call) == 0 && before == failure.nth - 1) {
      failing->failed = true;
      failing->thread = std::this_thread::get_id();
    } else if (failing->failed && OnThread(failing->thread)) {
      SetLastError(failure.errorOfTheLogWrite);
    }
  });
}

void ServiceTest::RunAsTheScmWould(bool callsInOrder) {
  if (callsInOrder) {
    host::SetCallHook([](const char* call, int) {
      // Only the worker calls the registry (the handler and the event
      // source are registered elsewhere).
      if (std::strncmp(call, "Reg", 3) == 0 && std::strncmp(call, "Register", 8) != 0)
        host::WaitUntil([] { return host::CallCount("WaitForSingleObject") > 0 || ServiceMainReturned(); }, kWaitMs);
    });
  }
  StartProcess();
  EXPECT_TRUE(host::WaitUntil(
      [] {
        // In the order they happen: once ServiceMain waits or has returned,
        // no worker is still to be created.
        bool settled = host::ProcessEnded() || ServiceMainReturned() || host::CallCount("WaitForSingleObject") > 0;
        return settled && host::RunningCreatedThreads() == 0;
      },
      kWaitMs))
      << "start-up never ended";
  if (!host::ProcessEnded()) host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs);
  // A refused answer makes the service stop itself: the stop control goes
  // only once that is done, so that it never meets it.
  EXPECT_TRUE(host::WaitUntil(
      [] {
        std::vector<host::StatusReport> reports = host::Reports();
        return host::ProcessEnded() || reports.empty() || reports.back().accepted;
      },
      kWaitMs));
  if (!host::ProcessEnded()) host::SendControl(SERVICE_CONTROL_STOP, kWaitMs);
  // Every report has been made once ServiceMain has returned (the controls
  // were answered before): without an accepted stopped report (it never got
  // a status handle, or its reports were refused) nothing will release the
  // dispatcher, and the service control manager would end the process.
  EXPECT_TRUE(host::WaitUntil(
      [] { return host::ProcessEnded() || (ServiceMainReturned() && !Accepted(SERVICE_STOPPED)); }, kWaitMs));
  if (!host::ProcessEnded()) host::EndDispatcher();
  WaitForExit();
  // Unless the dispatcher failed before it started ServiceMain.
  if (host::CallCount("RegisterServiceCtrlHandlerA") > 0 && !host::ExitProcessCode(nullptr)) {
    EXPECT_TRUE(host::WaitForServiceMainReturn(kWaitMs)) << "ServiceMain never returned";
  }
  EXPECT_TRUE(host::JoinThreads(kWaitMs)) << "a thread hung";
  if (callsInOrder) host::SetCallHook(nullptr);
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
  if (!callsMayFollowStopped_) {
    EXPECT_EQ(std::vector<std::string>{}, host::CallsAfterStopped()) << "calls after the accepted SERVICE_STOPPED";
  }
  ResetPlatform();
  SetValue(InstancePath(kServiceTestAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 16));
}
