// The events a run leaves in the Application log: exactly one per outcome of
// a start, with its type, ID and strings, and none when the event log cannot
// take them, which then changes nothing else.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "log/event_ids.h"
#include "service/service.h"
#include "tests/host/service_harness.h"

namespace {

const char kBrinkClass[] = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
const std::string kAdapterKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}\\0000";

// "type id|string|string...", and " lost" for an event made after the
// process ended. Every event must come from the source "Quelmo".
std::vector<std::string> Events() {
  std::vector<std::string> out;
  for (const host::LoggedEvent& event : host::Events()) {
    EXPECT_EQ("Quelmo", event.source);
    EXPECT_EQ(0, event.category);
    char head[32];
    std::snprintf(head, sizeof head, "%u 0x%08X", event.type, static_cast<unsigned>(event.id));
    std::string line = head;
    for (const std::string& s : event.strings) line += "|" + s;
    if (event.lost) line += " lost";
    out.push_back(line);
  }
  return out;
}

// Every event's last string: the version, as the log header gives it.
const std::string kVersion = "|1.0.0.4";

std::string Written(const char* set) { return "4 0x40000064|" + kAdapterKey + "|ControlSet001|" + set + kVersion; }

std::string StoppedItself(const char* step, const char* code, const char* text) {
  return std::string("1 0xC0000067|") + step + "|" + code + "|" + text + kVersion;
}

std::string NotWritten(const std::string& failures, int count) {
  return "1 0xC0000065|" + kAdapterKey + "|" + failures + "|" + std::to_string(count) + kVersion;
}

const char* const kValueNames[] = {"AppmodeSelectionDialogVisible", "ApplicationLaunchMode", "EnableTooltips",
                                   "Display1_67568640ColorEx",      "MP_HueSat_4070400_size_24",
                                   "Display1_68092928ColorEx",      "MP_HueSat_40F0400_size_24"};

std::string AllRefused() {
  std::string failures;
  for (const char* name : kValueNames) {
    if (!failures.empty()) failures += "; ";
    failures += std::string(name) + " (error 5: Access is denied.)";
  }
  return NotWritten(failures, 7);
}

class ServiceEventsTest : public ServiceTest {
 protected:
  // Runs the service as the SCM would: start, let start-up end, interrogate,
  // stop; each step only if the process still runs.
  void RunOnce() {
    StartProcess();
    ASSERT_TRUE(host::WaitUntil(
        [] {
          bool settled = host::ProcessEnded() || host::WaitForServiceMainReturn(0) ||
                         host::CallCount("WaitForSingleObject") > 0;
          return settled && host::RunningCreatedThreads() == 0;
        },
        kWaitMs));
    if (!host::ProcessEnded()) host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs);
    // A refused answer stops the service from its event's thread: the stop
    // control goes only once that is done, so that it never meets it.
    EXPECT_TRUE(host::WaitUntil([] { return host::ProcessEnded() || host::RunningCreatedThreads() == 0; }, kWaitMs));
    if (!host::ProcessEnded()) host::SendControl(SERVICE_CONTROL_STOP, kWaitMs);
    // The controls have been handled: once ServiceMain has returned without
    // a stopped report (it never got a status handle), nothing will release
    // the dispatcher, and the SCM would end the process.
    EXPECT_TRUE(host::WaitUntil(
        [] { return host::ProcessEnded() || (host::WaitForServiceMainReturn(0) && !host::WaitForState(SERVICE_STOPPED, 0)); },
        kWaitMs));
    if (!host::ProcessEnded()) host::EndDispatcher();
    WaitForExit();
    ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    EXPECT_EQ(0, host::OpenEventSourceCount()) << "an event source was left registered";
  }
};

TEST_F(ServiceEventsTest, EachOutcomeGivesExactlyItsEvent) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"colour set A", [] {}, {Written("A")}},
      {"colour set P, the value in another class",
       [] { SetValue(InstancePath(kBrinkClass), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 4)); },
       {Written("P")}},
      {"no adapter key", [] { DeleteTree(InstancePath(kServiceTestAdapter)); },
       {"2 0x80000066|HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class" + kVersion}},
      {"the adapter key refuses setting values",
       [] { ASSERT_TRUE(host::RefuseKeyRights(InstancePath(kServiceTestAdapter), KEY_SET_VALUE)); },
       {AllRefused()}},
      {"some values refused",
       [] {
         host::FailCall("RegSetValueExA", 2, false, ERROR_ACCESS_DENIED);
         host::FailCall("RegSetValueExA", 7, false, ERROR_INVALID_PARAMETER);
       },
       {NotWritten("ApplicationLaunchMode (error 5: Access is denied.); MP_HueSat_40F0400_size_24 (error 87: The "
                   "parameter is incorrect.)",
                   2)}},
      {"a code the system has no text for", [] { host::FailCall("RegSetValueExA", 1, false, 0x2A); },
       {NotWritten("AppmodeSelectionDialogVisible (error 42: no text for this code)", 1)}},
      {"handler not registered",
       [] { host::FailCall("RegisterServiceCtrlHandlerA", 1, false, ERROR_INVALID_PARAMETER); },
       {StoppedItself("registering the control handler", "87", "The parameter is incorrect.")}},
      {"first start-pending report refused", [] { host::FailCall("SetServiceStatus", 1, false, ERROR_INVALID_DATA); },
       {StoppedItself("the first start-pending report", "13", "The data is invalid.")}},
      {"stop event not created", [] { host::FailCall("CreateEventA", 1, false, ERROR_NOT_ENOUGH_MEMORY); },
       {StoppedItself("creating the stop event", "8",
                      "Not enough memory resources are available to process this command.")}},
      {"second start-pending report refused",
       [] { host::FailCall("SetServiceStatus", 2, false, ERROR_INVALID_DATA); },
       {StoppedItself("the second start-pending report", "13", "The data is invalid.")}},
      {"running report refused", [] { host::FailCall("SetServiceStatus", 3, false, ERROR_INVALID_DATA); },
       {StoppedItself("the running report", "13", "The data is invalid.")}},
      {"worker thread not created", [] { host::FailCall("CreateThread", 1, false, ERROR_NOT_ENOUGH_MEMORY); },
       {StoppedItself("starting the worker thread", "8",
                      "Not enough memory resources are available to process this command.")}},
      // The job's event, then the handler's own, posted from its thread.
      {"answer to interrogate refused", [] { host::FailCall("SetServiceStatus", 4, false, ERROR_INVALID_DATA); },
       {Written("A"), StoppedItself("the answer to control 0x4", "13", "The data is invalid.")}},
      // A stop asked for is no failure, even when its stop-pending report is
      // refused: the SCM logs stops itself.
      {"stop-pending report refused", [] { host::FailCall("SetServiceStatus", 5, false, ERROR_INVALID_DATA); },
       {Written("A")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(c.events, Events());
  }
}

// The event log may answer late (or, at boot, only once it times out): it is
// never called before RUNNING on a start that goes well, and the control
// handler returns while its event is still held in the event log.
TEST_F(ServiceEventsTest, NothingWaitsOnTheEventLogBeforeRunningOrInTheHandler) {
  std::atomic<bool> calledBeforeRunning{false}, heldAfterTheHandler{false};
  host::SetCallHook([&](const char* call, int before) {
    if (std::strcmp(call, "RegisterEventSourceA") != 0) return;
    // Read from the reports, not with one of the layer's waits (see below).
    bool running = false;
    for (const host::StatusReport& report : host::Reports())
      running |= report.accepted && report.status.dwCurrentState == SERVICE_RUNNING;
    if (!running) calledBeforeRunning = true;
    // The answer's event, held until its handler has returned: a handler
    // that waited for it would never return, and this hold would run out.
    // A spin, not one of the layer's waits: a thread in those counts as
    // idle until it runs again, and main's final wait, whose sleeps move
    // the layer's clock on whenever every thread is idle, could then use up
    // its bound before the held event went out.
    if (before == 1) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (host::DeliveredControls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      heldAfterTheHandler = !host::DeliveredControls().empty();
    }
  });
  // The job's event is the first; the refused answer's the second.
  host::FailCall("SetServiceStatus", 4, false, ERROR_INVALID_DATA);
  ASSERT_NO_FATAL_FAILURE(RunOnce());
  EXPECT_FALSE(calledBeforeRunning);
  EXPECT_TRUE(heldAfterTheHandler) << "the handler waited for its event";
  EXPECT_EQ((std::vector<std::string>{Written("A"), StoppedItself("the answer to control 0x4", "13",
                                                                  "The data is invalid.")}),
            Events());
}

// Whatever the event log does, the run is the one it is with a working log:
// the same checkpoint lines in the same order, the same reports, the same
// registry. Only the events are missing.
TEST_F(ServiceEventsTest, AFailingEventLogChangesNothingElse) {
  struct Run {
    const char* what;
    std::function<void()> arrange;
  };
  const Run runs[] = {
      {"a normal run", [] {}},
      {"no adapter key", [] { DeleteTree(InstancePath(kServiceTestAdapter)); }},
      {"a refused running report", [] { host::FailCall("SetServiceStatus", 3, false, ERROR_INVALID_DATA); }},
      {"a refused answer", [] { host::FailCall("SetServiceStatus", 4, false, ERROR_INVALID_DATA); }},
  };
  struct Failure {
    const char* what;
    std::function<void()> arrange;
    bool eventsKept;  // the failure comes after the report, or spares it
  };
  const Failure failures[] = {
      {"event log not running", [] { host::SetEventLogRunning(false); }, false},
      {"source not registered", [] { host::FailCall("RegisterEventSourceA", 1, true, ERROR_ACCESS_DENIED); }, false},
      {"report refused", [] { host::FailCall("ReportEventA", 1, true, ERROR_INVALID_PARAMETER); }, false},
      {"deregistration refused", [] { host::FailCall("DeregisterEventSource", 1, true, ERROR_INVALID_HANDLE); }, true},
      {"no message texts", [] { host::FailCall("FormatMessageA", 1, true, ERROR_NOT_ENOUGH_MEMORY); }, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    FreshRegistry();
    run.arrange();
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    // The worker's line is the one whose place among the others may vary.
    const std::vector<std::string> lines = Without(Checkpoints(), "Chpoint Find RegKey");
    const int found = CountLine(Checkpoints(), "Chpoint Find RegKey");
    const std::vector<std::string> reports = Reports();
    const std::string tree = DumpTree(ClassRootPath());
    ASSERT_FALSE(Events().empty());
    for (const Failure& failure : failures) {
      SCOPED_TRACE(failure.what);
      FreshRegistry();
      run.arrange();
      failure.arrange();
      ASSERT_NO_FATAL_FAILURE(RunOnce());
      EXPECT_EQ(lines, Without(Checkpoints(), "Chpoint Find RegKey"));
      EXPECT_EQ(found, CountLine(Checkpoints(), "Chpoint Find RegKey"));
      EXPECT_EQ(reports, Reports());
      EXPECT_EQ(tree, DumpTree(ClassRootPath()));
      if (!failure.eventsKept) {
        EXPECT_TRUE(Events().empty());
      }
    }
  }
}

}  // namespace
