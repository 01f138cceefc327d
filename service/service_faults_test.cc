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
      // Parameter change only while start-pending; stop, shutdown and
      // parameter change in every other state.
      EXPECT_EQ(s.dwCurrentState == SERVICE_START_PENDING ? 8u : 13u, s.dwControlsAccepted) << Describe(report);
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
  RunAsTheScmWould(true);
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
      RunAsTheScmWould(true);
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
  // Sent from once ServiceMain holds the status handle, as its first report
  // shows: a control before that is logged but not answered, which another
  // test pins.
  StartProcess();
  ASSERT_TRUE(host::WaitUntil([] { return !host::Reports().empty(); }, kWaitMs));
  // Sent while the service starts and the worker runs. Half the senders
  // hand their controls over as already on their way, so that the handler
  // meets every code of its table in every state, start-pending included;
  // the other half go through the service control manager's checks, which
  // let through only what it would while the service starts and runs.
  std::vector<std::thread> senders;
  std::atomic<int> sent{0}, onItsWay{0};
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const DWORD code = kCodes[(t + i) % 8];
        if (t % 2 == 0) {
          bool handled = host::SendControlOnItsWay(code, kWaitMs);
          sent += handled;
          onItsWay += handled;
          continue;
        }
        // What ControlService answers once the service runs; before that,
        // every code it takes at all gets 1061.
        DWORD whenRunning = NO_ERROR;
        if (code == SERVICE_CONTROL_PAUSE || code == SERVICE_CONTROL_CONTINUE)
          whenRunning = ERROR_INVALID_SERVICE_CONTROL;
        if (code == SERVICE_CONTROL_DEVICEEVENT || code == 0x40) whenRunning = ERROR_INVALID_PARAMETER;
        const bool running = Accepted(SERVICE_RUNNING);
        const DWORD answered = host::SendControl(code, kWaitMs);
        if (running || whenRunning == ERROR_INVALID_PARAMETER) {
          EXPECT_EQ(whenRunning, answered) << "code " << code;
        } else {
          EXPECT_TRUE(answered == whenRunning || answered == ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
              << "code " << code << ": " << answered;
        }
        sent += answered == NO_ERROR;
      }
    });
  for (auto& sender : senders) sender.join();
  // The worker's line is then written, and the stop's lines come last.
  WaitForStartUp();
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());

  // Every control let through is delivered, and every one on its way.
  std::vector<DWORD> delivered = host::DeliveredControls();
  EXPECT_EQ(kSenders / 2 * kEach, onItsWay.load());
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
    if (report == "RUNNING controls 13 exit 0 checkpoint 0 hint 0") {
      running = true;
      ++answers;
    } else if (report == "START_PENDING controls 8 exit 0 checkpoint 0 hint 0") {
      EXPECT_FALSE(running) << "a start-pending answer after the running report";
      ++answers;
    }
  }
  EXPECT_EQ(sent.load() + 1, answers);  // the running report itself is one of them
  EXPECT_EQ("STOPPED controls 13 exit 0 checkpoint 0 hint 0", reports.back());
}

TEST_F(ServiceFaultsTest, UnopenableLogChangesNothingElse) {
  std::filesystem::create_directory(kLogFileName);
  // Nothing in the log to wait for: start-up's end is seen in the layer.
  StartRunning();
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs));
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"RUNNING controls 13 exit 0 checkpoint 0 hint 0",
                                   "STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                   "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}),
            Reports());
  EXPECT_EQ("01000000", Hex(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").data));
  EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

}  // namespace
