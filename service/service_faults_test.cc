// The whole service under faults and load: every platform call of a run
// failing in turn, a thousand controls from several threads during start-up,
// and a log file that cannot be opened.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "log/checkpoint_log.h"
#include "service/service.h"
#include "tests/host/service_harness.h"

namespace {

const char kDecoy[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";

class ServiceFaultsTest : public ServiceTest {
 protected:
  // Waits, within a bound, until cond holds.
  template <typename Cond>
  bool WaitUntil(Cond cond, int ms = 3000) {
    for (int i = 0; i < ms && !cond(); ++i) Sleep(1);
    return cond();
  }

  // The worker, once created, ends on its own; ServiceMain waits for the stop.
  bool WaitForWorkerToEnd() {
    return WaitUntil([&] {
      return processEnded_.load() || host::WaitForServiceMainReturn(0) ||
             (host::CallCount("CreateThread") > 0 && host::RunningThreads() <= 1);
    });
  }

  bool Accepted(DWORD state) {
    for (const auto& report : host::Reports())
      if (report.accepted && report.status.dwCurrentState == state) return true;
    return false;
  }

  // Runs the service the way the service control manager would: start,
  // wait for running and for the job, interrogate, stop. Whatever the fault,
  // every step is bounded; a dispatcher that is never released is ended
  // from outside, as a process would be killed.
  void RunOnce() {
    StartProcess();
    WaitUntil([&] { return processEnded_.load() || Accepted(SERVICE_RUNNING) || host::WaitForServiceMainReturn(0); });
    WaitForWorkerToEnd();
    if (!processEnded_.load()) host::SendControl(SERVICE_CONTROL_INTERROGATE, 1000);
    if (!processEnded_.load()) host::SendControl(SERVICE_CONTROL_STOP, 1000);
    // Without an accepted stopped report nothing will release the dispatcher
    // once ServiceMain has returned.
    if (!WaitUntil([&] {
          return processEnded_.load() || (!Accepted(SERVICE_STOPPED) && host::WaitForServiceMainReturn(0));
        }) ||
        !processEnded_.load())
      host::EndDispatcher();
    main_.join();
  }

  // What must hold after any run, faults or not.
  void ExpectSaneEnd(const std::string& decoyBefore) {
    EXPECT_TRUE(host::JoinThreads(kWaitMs)) << "a thread hung";
    EXPECT_EQ(0, host::OpenKeyCount()) << "a registry key was left open";
    EXPECT_EQ(0, host::BadHandleUses()) << "a closed or unknown handle was used";
    EXPECT_LE(host::OpenHandleCount(), 1) << "a handle other than the worker's was left open";
    EXPECT_EQ(decoyBefore, DumpTree(ClassRootPath() + "\\" + kDecoy)) << "a key other than the adapter's changed";
    bool stopped = false;
    for (const auto& report : host::Reports()) {
      const SERVICE_STATUS& s = report.status;
      EXPECT_EQ(ControlsAccepted(s.dwCurrentState), s.dwControlsAccepted) << Describe(report);
      if (stopped) {
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), s.dwCurrentState) << "a report after stopped";
      }
      stopped |= report.accepted && s.dwCurrentState == SERVICE_STOPPED;
    }
    // A service that got as far as a status handle either stopped, or could
    // not say so because its reports were refused.
    bool refusedStop = false;
    for (const auto& report : host::Reports())
      refusedStop |= !report.accepted && report.status.dwCurrentState == SERVICE_STOPPED;
    if (!host::Reports().empty()) {
      EXPECT_TRUE(stopped || refusedStop) << "the service never reported stopped";
    }
  }
};

TEST_F(ServiceFaultsTest, EveryPlatformCallFailingInTurn) {
  SetDwordValue(InstancePath(kDecoy), "Decoy", 1);
  const std::string decoy = DumpTree(ClassRootPath() + "\\" + kDecoy);

  // A clean run first: which calls a run makes.
  host::ResetCallCounts();
  RunOnce();
  std::set<std::string> sites;
  for (const auto& call : host::CallLog()) sites.insert(call);
  ExpectSaneEnd(decoy);
  ASSERT_TRUE(host::JoinThreads(kWaitMs));

  int runs = 0;
  for (bool persistent : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << (persistent ? "every call from call " : "call ") << nth);
      ResetPlatform();
      LeaveScratchDir(scratch_);
      scratch_ = EnterScratchDir();
      SetValue(InstancePath(kServiceTestAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 16));
      SetDwordValue(InstancePath(kDecoy), "Decoy", 1);
      host::FailCall("*", nth, persistent, ERROR_ACCESS_DENIED);
      RunOnce();
      int fired = host::FaultsFired();
      host::ClearFaults();
      ++runs;
      ExpectSaneEnd(decoy);
      if (HasFailure()) return;
      if (fired == 0) break;
    }
  }
  std::printf("service fault sweep: %zu call sites, %d runs\n", sites.size(), runs);
}

TEST_F(ServiceFaultsTest, AThousandControlsFromSeveralThreads) {
  const int kSenders = 4, kEach = 250;
  const DWORD kCodes[] = {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PARAMCHANGE, SERVICE_CONTROL_PAUSE,
                          SERVICE_CONTROL_CONTINUE,    SERVICE_CONTROL_DEVICEEVENT, 0x40, 0x80, 0xFF};
  StartProcess();
  ASSERT_TRUE(WaitUntil([] { return host::DispatcherRunning(); }));
  // Sent while the service starts and the worker runs.
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) sent += host::SendControl(kCodes[(t + i) % 8], kWaitMs);
    });
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(host::WaitForState(SERVICE_RUNNING, kWaitMs));
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());

  // Controls sent before the handler existed are not delivered; the rest are.
  std::vector<DWORD> delivered = host::DeliveredControls();
  ASSERT_EQ(static_cast<size_t>(sent.load()) + 1, delivered.size());
  EXPECT_GT(sent.load(), kSenders * kEach * 9 / 10);

  // Each control's lines, in delivery order; the other threads' lines may
  // fall between them but never inside one.
  std::vector<std::string> lines = Checkpoints();
  const std::regex control("Chpoint ServiceCtrlHandler 0x([0-9a-f]+)");
  const std::set<std::string> others(kStartLines.begin(), kStartLines.end());
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (others.count(lines[i]) || lines[i] == "Chpoint Find RegKey") continue;
    ASSERT_TRUE(std::regex_match(lines[i], m, control)) << "line " << i << ": " << lines[i];
    ASSERT_LT(next, delivered.size());
    EXPECT_EQ(delivered[next], std::stoul(m[1], nullptr, 16)) << "line " << i;
    ++i;
    while (i < lines.size() && others.count(lines[i])) ++i;
    ASSERT_EQ("", lines[i]) << "line " << i;
    const char* message = nullptr;
    switch (delivered[next]) {
      case SERVICE_CONTROL_INTERROGATE: message = "Chpoint SERVICE_CONTROL_INTERROGATE !!!"; break;
      case SERVICE_CONTROL_PAUSE: message = "Chpoint SERVICE_CONTROL_PAUSE !!!"; break;
      case SERVICE_CONTROL_CONTINUE: message = "Chpoint SERVICE_CONTROL_CONTINUE !!!"; break;
      case SERVICE_CONTROL_DEVICEEVENT: message = "Chpoint SERVICE_CONTROL_DEVICEEVENT !!!"; break;
      case SERVICE_CONTROL_STOP: message = "Chpoint SERVICE_CONTROL_STOP !!!"; break;
    }
    if (message) {
      ++i;
      while (i < lines.size() && others.count(lines[i])) ++i;
      ASSERT_EQ(message, lines[i]) << "line " << i;
    }
    if (delivered[next] == SERVICE_CONTROL_STOP) {
      ++i;
      while (i < lines.size() && others.count(lines[i])) ++i;
      ASSERT_EQ("Chpoint Kill Service !!!", lines[i]) << "line " << i;
    }
    ++next;
  }
  EXPECT_EQ(delivered.size(), next);
  EXPECT_EQ("Chpoint Kill Service !!!", lines.back());

  // One answer per control: start-pending ones first, then running ones.
  std::vector<std::string> reports = Reports();
  int answers = 0;
  bool running = false;
  for (const auto& report : reports) {
    if (report == "4 13 0 0 0 0") {
      running = true;
      ++answers;
    } else if (report == "2 8 0 0 0 0") {
      EXPECT_FALSE(running) << "a start-pending answer after the running report";
      ++answers;
    }
  }
  EXPECT_EQ(sent.load() + 1, answers);  // the running report itself is one of them
  EXPECT_EQ("1 13 0 0 0 0", reports.back());
}

TEST_F(ServiceFaultsTest, UnopenableLogChangesNothingElse) {
  std::filesystem::create_directory(kLogFileName);
  StartProcess();
  ASSERT_TRUE(host::WaitForState(SERVICE_RUNNING, kWaitMs));
  // Nothing in the log to wait for: wait for the worker itself.
  ASSERT_TRUE(WaitForWorkerToEnd());
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs));
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"4 13 0 0 0 0", "3 13 0 0 1 3000", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ("01000000", Hex(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").data));
  EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

}  // namespace
