// The whole service under faults and load: every platform call of a run
// failing in turn, a thousand controls from several threads during start-up,
// and a log file that cannot be opened.
#include <algorithm>
#include <cstdio>
#include <cstring>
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
  bool Accepted(DWORD state) {
    for (const auto& report : host::Reports())
      if (report.accepted && report.status.dwCurrentState == state) return true;
    return false;
  }

  // Runs the service the way the service control manager would: start,
  // wait for start-up to be over, interrogate, stop. The calls of a run come
  // in one order every time: the worker makes its first call only once
  // ServiceMain waits for its stop (or has given up), and the controls go
  // only once the worker has ended, so "call n" is the same call in every
  // run. Whatever the fault, every step is bounded; a dispatcher that is
  // never released is ended from outside, as a process would be killed.
  void RunOnce() {
    host::SetCallHook([](const char* call, int) {
      // Only the worker calls the registry (the handler and the event
      // source are registered elsewhere).
      if (std::strncmp(call, "Reg", 3) == 0 && std::strncmp(call, "Register", 8) != 0)
        host::WaitUntil([] { return host::CallCount("WaitForSingleObject") > 0 || ServiceMainReturned(); }, kWaitMs);
    });
    StartProcess();
    EXPECT_TRUE(host::WaitUntil(
        [] {
          // In the order they happen: once ServiceMain waits or has
          // returned, no worker is still to be created.
          bool settled =
              host::ProcessEnded() || ServiceMainReturned() || host::CallCount("WaitForSingleObject") > 0;
          return settled && host::RunningCreatedThreads() == 0;
        },
        kWaitMs))
        << "start-up never ended";
    if (!host::ProcessEnded()) host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs);
    // A refused answer stops the service from its event's thread: the stop
    // control goes only once that is done, so that it never meets it.
    EXPECT_TRUE(host::WaitUntil([] { return host::ProcessEnded() || host::RunningCreatedThreads() == 0; }, kWaitMs));
    if (!host::ProcessEnded()) host::SendControl(SERVICE_CONTROL_STOP, kWaitMs);
    // Every report has been made once ServiceMain has returned (the controls
    // were answered before): without an accepted stopped report nothing will
    // release the dispatcher.
    EXPECT_TRUE(host::WaitUntil(
        [&] { return host::ProcessEnded() || (ServiceMainReturned() && !Accepted(SERVICE_STOPPED)); }, kWaitMs));
    if (!host::ProcessEnded()) host::EndDispatcher();
    WaitForExit();
    host::SetCallHook(nullptr);
  }

  static bool ServiceMainReturned() { return host::WaitForServiceMainReturn(0); }

  // What must hold after any run, given the calls a fault made fail.
  void ExpectSaneEnd(const std::string& decoyBefore, const std::vector<std::string>& failed = {}) {
    EXPECT_TRUE(host::JoinThreads(kWaitMs)) << "a thread hung";
    EXPECT_EQ(0, host::OpenKeyCount()) << "a registry key was left open";
    EXPECT_EQ(0, host::BadHandleUses()) << "a closed or unknown handle was used";
    EXPECT_LE(host::OpenHandleCount() - host::OpenEventCount(), 1) << "a thread handle other than the worker's";
    // ServiceMain closes its stop event on every path where it knows that
    // nobody can still signal it. When its wait for KillService's signal
    // failed it cannot know, and leaves the event open rather than close it
    // under KillService: only then may the event stay open.
    bool waitFailed = std::count(failed.begin(), failed.end(), "WaitForSingleObject") > 0;
    EXPECT_LE(host::OpenEventCount(), waitFailed ? 1 : 0) << "the stop event was left open";
    EXPECT_EQ(decoyBefore, DumpTree(ClassRootPath() + "\\" + kDecoy)) << "a key other than the adapter's changed";
    bool stopped = false;
    for (const auto& report : host::Reports()) {
      const SERVICE_STATUS& s = report.status;
      EXPECT_EQ(ControlsAccepted(s.dwCurrentState), s.dwControlsAccepted) << Describe(report);
      EXPECT_FALSE(stopped) << "a report after the accepted stopped one: " << Describe(report);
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
  const std::vector<std::string> clean = host::CallLog();
  std::set<std::string> sites(clean.begin(), clean.end());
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
      std::vector<std::string> failed = host::FiredCalls();
      host::ClearFaults();
      ++runs;
      // The run is the clean one up to the fault, so call n is one call.
      if (fired > 0) {
        ASSERT_LE(static_cast<size_t>(nth), clean.size());
        EXPECT_EQ(clean[nth - 1], failed[0]) << "call " << nth << " differs from the clean run's";
      }
      ExpectSaneEnd(decoy, failed);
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
  // Sent from once ServiceMain holds the status handle (the first lock its
  // thread takes after registering the handler, for "ServiceMain 2"): a
  // control before that is logged but not answered, which another test pins.
  std::atomic<bool> registered{false}, handleKnown{false};
  std::thread::id serviceMain;
  host::SetCallHook([&](const char* call, int) {
    if (std::strcmp(call, "HandlerRegistered") == 0) {
      serviceMain = std::this_thread::get_id();
      registered = true;
    } else if (registered && !handleKnown && std::strcmp(call, "AcquireSRWLockExclusive") == 0 &&
               OnThread(serviceMain)) {
      handleKnown = true;
      host::NotifyChanged();
    }
  });
  StartProcess();
  ASSERT_TRUE(host::WaitUntil([&] { return handleKnown.load(); }, kWaitMs));
  // Sent while the service starts and the worker runs.
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) sent += host::SendControl(kCodes[(t + i) % 8], kWaitMs);
    });
  for (auto& sender : senders) sender.join();
  // The worker's line is then written, and the stop's lines come last.
  WaitForStartUp();
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());

  // Every control is delivered.
  std::vector<DWORD> delivered = host::DeliveredControls();
  EXPECT_EQ(kSenders * kEach, sent.load());
  ASSERT_EQ(static_cast<size_t>(sent.load()) + 1, delivered.size());

  // Each control's lines, in delivery order; the other threads' lines (the
  // start-up lines and the worker's) may fall between them and inside one,
  // but never inside a line.
  std::vector<std::string> lines = LinesAtExit();
  const std::regex control("Chpoint ServiceCtrlHandler 0x([0-9a-f]+)");
  std::set<std::string> others(kStartLines.begin(), kStartLines.end());
  others.insert("Chpoint Find RegKey");
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (others.count(lines[i])) continue;
    ASSERT_TRUE(std::regex_match(lines[i], m, control)) << "line " << i << ": " << lines[i];
    ASSERT_LT(next, delivered.size());
    EXPECT_EQ(delivered[next], std::stoul(m[1], nullptr, 16)) << "line " << i;
    ++i;
    while (i < lines.size() && others.count(lines[i])) ++i;
    ASSERT_LT(i, lines.size());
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
      ASSERT_LT(i, lines.size());
      ASSERT_EQ(message, lines[i]) << "line " << i;
    }
    if (delivered[next] == SERVICE_CONTROL_STOP) {
      ++i;
      while (i < lines.size() && others.count(lines[i])) ++i;
      ASSERT_LT(i, lines.size());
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
  // Nothing in the log to wait for: start-up's end is seen in the layer.
  StartRunning();
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs));
  ASSERT_TRUE(host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"4 13 0 0 0 0", "3 13 0 0 1 3000", "1 13 0 0 0 0"}), Reports());
  EXPECT_EQ("01000000", Hex(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").data));
  EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

}  // namespace
