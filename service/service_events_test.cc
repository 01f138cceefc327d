// The events a run leaves in the Application log: exactly one per outcome of
// a start, with its type, ID and strings, and none when the event log cannot
// take them, which then changes nothing else.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host_control.h"
#include "log/event_ids.h"
#include "service/service.h"
#include "tests/expected_settings.h"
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
const std::string kVersion = "|" + ExpectedVersion();

// note: "" or the sentence that the colour set was chosen on an incomplete
// search.
std::string Written(const char* set, const std::string& note = "") {
  return "4 0x40000064|" + kAdapterKey + "|ControlSet001|" + set + "|" + note + kVersion;
}

const std::string kRoot = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class";

// The adapter's search could not run or finish: error, its text, what failed.
std::string SearchFailed(const char* code, const char* text, const std::string& step) {
  return "1 0xC0000068|" + kRoot + "|" + code + "|" + text + "|" + step + kVersion;
}

std::string IncompleteNote(const std::string& step, const char* code, const char* text) {
  return " The colour set was chosen on an incomplete search for _oglapp_brink.exe: " + step + " failed with error " +
         code + ": " + text;
}

std::string StoppedItself(const char* step, const char* code, const char* text) {
  return std::string("1 0xC0000067|") + step + "|" + code + "|" + text + kVersion;
}

std::string NotWritten(const std::string& failures, int count, const std::string& note = "") {
  return "1 0xC0000065|" + kAdapterKey + "|" + failures + "|" + std::to_string(count) + "|" + note + kVersion;
}

std::string AllRefused() {
  std::string failures;
  for (const char* name : kSevenValueNames) {
    if (!failures.empty()) failures += "; ";
    failures += std::string(name) + " (error 5: Access is denied.)";
  }
  return NotWritten(failures, 7);
}

// Makes the write of the named value fail once, wherever it comes.
void FailWrite(const char* name, DWORD error) {
  const std::string wanted = name;
  host::FailCallWhere("RegSetValueExA", [=](const host::CallInfo& call) { return call.valueName == wanted; }, false,
                      error);
}

// Makes the class root's open for the colour set's search fail once: the
// root's second open in a start, the adapter's search having made the
// first.
void FailColourSearchRootOpen(DWORD error) {
  const std::string root = ClassRootPath();
  int rootOpens = 0;
  host::FailCallWhere("RegOpenKeyExA",
                      [=](const host::CallInfo& call) mutable { return call.keyPath == root && ++rootOpens == 2; },
                      false, error);
}

bool WaitForAcceptedState(DWORD state) { return host::WaitForState(state, 0); }

std::vector<std::string> Head(const std::vector<std::string>& all, size_t n) {
  return std::vector<std::string>(all.begin(), all.begin() + n);
}

class ServiceEventsTest : public ServiceTest {
 protected:
  void RunOnce() {
    RunAsTheScmWould(false);
    EXPECT_EQ(0, host::OpenEventSourceCount()) << "an event source was left registered";
  }
};

// The exit code of the run's accepted SERVICE_STOPPED, as "win32/specific",
// or "none".
std::string StoppedExitCode() {
  for (const host::StatusReport& report : host::Reports())
    if (report.accepted && report.status.dwCurrentState == SERVICE_STOPPED)
      return std::to_string(report.status.dwWin32ExitCode) + "/" +
             std::to_string(report.status.dwServiceSpecificExitCode);
  return "none";
}

// A text longer than any buffer of 256, and one with inserts, as some
// system texts have.
const std::string kLongText = std::string(300, 'x') + " end.";

TEST_F(ServiceEventsTest, EachOutcomeGivesExactlyItsEvent) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> events;
    // The stopped report's exit code: 0 for a stop asked for (the run ends
    // with one), the failure's code for a self-stop.
    std::string exitCode;
  };
  const Case cases[] = {
      {"colour set A", [] {}, {Written("A")}, "0/0"},
      {"colour set P, the value in another class",
       [] { SetValue(InstancePath(kBrinkClass), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 4)); },
       {Written("P")}, "0/0"},
      {"no adapter key", [] { DeleteTree(InstancePath(kServiceTestAdapter)); },
       {"2 0x80000066|HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class" + kVersion}, "0/0"},
      {"the adapter key refuses setting values",
       [] { ASSERT_TRUE(host::RefuseKeyRights(InstancePath(kServiceTestAdapter), KEY_SET_VALUE)); },
       {AllRefused()}, "0/0"},
      {"some values refused",
       [] {
         FailWrite("ApplicationLaunchMode", ERROR_ACCESS_DENIED);
         FailWrite("MP_HueSat_40F0400_size_24", ERROR_INVALID_PARAMETER);
       },
       {NotWritten("ApplicationLaunchMode (error 5: Access is denied.); MP_HueSat_40F0400_size_24 (error 87: The "
                   "parameter is incorrect.)",
                   2)},
       "0/0"},
      {"a code the system has no text for", [] { FailWrite("AppmodeSelectionDialogVisible", 0x2A); },
       {NotWritten("AppmodeSelectionDialogVisible (error 42: no text for this code)", 1)}, "0/0"},
      {"a long system text", [] { FailWrite("AppmodeSelectionDialogVisible", ERROR_KEY_DELETED); },
       {NotWritten("AppmodeSelectionDialogVisible (error 1018: Illegal operation attempted on a registry key that "
                   "has been marked for deletion.)",
                   1)},
       "0/0"},
      {"a text longer than 256 characters",
       [] {
         host::SetSystemText(0x2B, kLongText + "\r\n");
         FailWrite("AppmodeSelectionDialogVisible", 0x2B);
       },
       {NotWritten("AppmodeSelectionDialogVisible (error 43: " + kLongText + ")", 1)}, "0/0"},
      {"a text with inserts",
       [] {
         host::SetSystemText(0x2C, "The file %1 is 100%% gone.\r\n");
         FailWrite("AppmodeSelectionDialogVisible", 0x2C);
       },
       {NotWritten("AppmodeSelectionDialogVisible (error 44: The file #1 is 100## gone.)", 1)}, "0/0"},
      // A search that could not run or finish is not "no adapter".
      {"class root refusing to list its classes",
       [] { ASSERT_TRUE(host::RefuseKeyRights(ClassRootPath(), KEY_ENUMERATE_SUB_KEYS)); },
       {SearchFailed("5", "Access is denied.", "opening " + kRoot)}, "0/0"},
      {"class root not opened", [] { host::FailCall("RegOpenKeyExA", 1, false, ERROR_NOT_ENOUGH_MEMORY); },
       {SearchFailed("8", "Not enough memory resources are available to process this command.", "opening " + kRoot)},
       "0/0"},
      {"class root reads failing until the walk gives up",
       [] { host::FailCall("RegEnumKeyExA", 1, true, ERROR_KEY_DELETED); },
       {SearchFailed("1018", "Illegal operation attempted on a registry key that has been marked for deletion.",
                     "listing the classes of " + kRoot + " (given up after repeated failures)")},
       "0/0"},
      // A class before the adapter's that could not be looked at may have
      // been the adapter's: the match after it is no match, nothing is
      // written, and the event names the key.
      {"a class before the adapter's that may not be read",
       [] {
         const char decoy[] = "{00000000-0000-0000-0000-000000000000}";
         SetValue(InstancePath(decoy), "DriverDesc", REG_SZ, Bytes{'x', 0});
         ASSERT_TRUE(host::RefuseKeyRights(InstancePath(decoy), KEY_QUERY_VALUE));
       },
       {SearchFailed("5", "Access is denied.", "opening " + kRoot + "\\{00000000-0000-0000-0000-000000000000}\\0000")},
       "0/0"},
      // The same for the _oglapp_brink.exe search, which comes after the
      // adapter's search and before any write: all is written, with set A,
      // and the event says on what.
      {"class root refusing to list its classes to the colour set's search",
       [] { host::FailCall("RegEnumKeyExA", 2, false, ERROR_ACCESS_DENIED); },
       {Written("A", IncompleteNote("listing the classes of " + kRoot, "5", "Access is denied."))}, "0/0"},
      {"class root not opened for the colour set's search",
       [] { FailColourSearchRootOpen(ERROR_NOT_ENOUGH_MEMORY); },
       {Written("A", IncompleteNote("opening " + kRoot, "8",
                                    "Not enough memory resources are available to process this command."))},
       "0/0"},
      {"class root reads failing until the colour set's search gives up",
       [] { host::FailCall("RegEnumKeyExA", 2, true, ERROR_KEY_DELETED); },
       {Written("A", IncompleteNote("listing the classes of " + kRoot + " (given up after repeated failures)", "1018",
                                    "Illegal operation attempted on a registry key that has been marked for "
                                    "deletion."))},
       "0/0"},
      {"values refused and the colour set's search incomplete",
       [] {
         FailWrite("AppmodeSelectionDialogVisible", ERROR_ACCESS_DENIED);
         FailColourSearchRootOpen(ERROR_NOT_ENOUGH_MEMORY);
       },
       {NotWritten("AppmodeSelectionDialogVisible (error 5: Access is denied.)", 1,
                   IncompleteNote("opening " + kRoot, "8",
                                  "Not enough memory resources are available to process this command."))},
       "0/0"},
      // The job's event, then ServiceMain's own for the answer.
      {"answer to interrogate refused", [] { host::FailCall("SetServiceStatus", 4, false, ERROR_INVALID_DATA); },
       {Written("A"), StoppedItself("the answer to control 0x4", "13", "The data is invalid.")}, "13/0"},
      // A stop asked for is no failure, even when its stop-pending report is
      // refused: the SCM logs stops itself.
      {"stop-pending report refused", [] { host::FailCall("SetServiceStatus", 5, false, ERROR_INVALID_DATA); },
       {Written("A")}, "0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(c.events, Events());
    EXPECT_EQ(c.exitCode, StoppedExitCode());
  }  // Each way a start fails gives its one event.
  for (const StartUpFailure& failure : StartUpFailures()) {
    SCOPED_TRACE(failure.what);
    FreshRegistry();
    InjectStartUpFailure(failure);
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    host::SetCallHook(nullptr);
    EXPECT_EQ(std::vector<std::string>{failure.event}, Events());
  }
}

// A stop or a shutdown while the job runs: the worker is held before one of
// its calls until the stop waits for it, then goes on. SERVICE_STOPPED comes
// only after its last write and its event; a job that never returns is cut
// off at the bound, with the event that says so. A stop handled whole
// before the worker exists leaves no worker, no value and no event.
TEST_F(ServiceEventsTest, AStopWaitsForTheJob) {
  struct Case {
    const char* what;
    const char* at;  // the worker's call it is held before; null: the stop
                     // is handled whole right after the running report
    int before;      // calls of that name before it
    DWORD control;
    bool never;      // held until the process has ended
    size_t written;  // of the seven values, when SERVICE_STOPPED is sent
    std::vector<std::string> events;
  };
  const std::string cutOff = "1 0xC0000069|2000" + kVersion;
  const Case cases[] = {
      {"stop before the search", "RegGetValueA", 0, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"stop before the first write", "RegSetValueExA", 0, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"stop between two writes", "RegSetValueExA", 3, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"stop before the event", "RegisterEventSourceA", 0, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"shutdown before the search", "RegGetValueA", 0, SERVICE_CONTROL_SHUTDOWN, false, 7, {Written("A")}},
      {"shutdown between two writes", "RegSetValueExA", 3, SERVICE_CONTROL_SHUTDOWN, false, 7, {Written("A")}},
      {"shutdown before the event", "RegisterEventSourceA", 0, SERVICE_CONTROL_SHUTDOWN, false, 7, {Written("A")}},
      {"a job that never returns", "RegSetValueExA", 3, SERVICE_CONTROL_STOP, true, 3, {cutOff}},
      {"whole stop before the worker exists", nullptr, 0, SERVICE_CONTROL_STOP, false, 0, {}},
  };
  auto written = [&] {
    size_t n = 0;
    for (const char* name : kSevenValueNames) n += ReadValue(InstancePath(kServiceTestAdapter), name).exists;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    // A job cut off goes on until the process ends.
    callsMayFollowStopped_ = c.never;
    // The calls are counted from the service's own first one.
    host::ResetCallCounts();
    std::thread::id dispatcher, serviceMain, worker;
    std::atomic<bool> workerKnown{false}, held{false}, stopWaits{false};
    std::mutex lock;
    size_t writtenAtStopped = 99, eventsAtStopped = 99;
    host::SetCallHook([&](const char* call, int before) {
      const std::string name = call;
      if (name == "StartServiceCtrlDispatcherA") dispatcher = std::this_thread::get_id();
      if (name == "RegisterServiceCtrlHandlerA") serviceMain = std::this_thread::get_id();
      // Only the worker calls the registry.
      if (!workerKnown && name.compare(0, 3, "Reg") == 0 && name.compare(0, 8, "Register") != 0) {
        worker = std::this_thread::get_id();
        workerKnown = true;
      }
      if (name == "SetServiceStatus") {
        // Made by the last report, the stopped one.
        std::lock_guard<std::mutex> guard(lock);
        writtenAtStopped = static_cast<size_t>(host::CallCount("RegSetValueExA"));
        eventsAtStopped = host::Events().size();
      }
      if (held) {
        // The stop's wait for the worker, on ServiceMain's thread after its
        // own wait (the handler hands the stop to it).
        if (name == "WaitForSingleObject" && OnThread(serviceMain) && before >= 1) {
          stopWaits = true;
          host::NotifyChanged();
        }
        return;
      }
      bool at = c.at ? workerKnown && OnThread(worker) && name == c.at && before == c.before
                     : OnThread(serviceMain) && host::SlimLocksHeldHere() == 0 &&
                           WaitForAcceptedState(SERVICE_RUNNING);
      if (!at) return;
      held = true;
      // ServiceMain's lines first: it waits on its stop event (and has
      // logged "ServiceMain 6").
      if (c.at) host::WaitUntil([] { return host::CallCount("WaitForSingleObject") > 0; }, kWaitMs);
      // Running: the stop passes the checks; the shutdown is the system's.
      DWORD answered = c.control == SERVICE_CONTROL_SHUTDOWN ? host::PostShutdown() : host::PostControl(c.control);
      EXPECT_EQ(NO_ERROR, answered);
      if (c.never)
        host::WaitUntil([] { return host::ProcessEnded(); }, kWaitMs);
      else if (!c.at)
        host::WaitUntil([] { return !host::DeliveredControls().empty(); }, kWaitMs);
      else
        host::WaitUntil([&] { return stopWaits.load(); }, kWaitMs);
    });
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
    ASSERT_TRUE(held);
    const std::string code = c.control == SERVICE_CONTROL_STOP ? "0x1" : "0x5";
    // A stop right after the running report meets "ServiceMain 5" on its way.
    const std::vector<std::string> start = c.at ? kStartLines : Head(kStartLines, 4);
    const std::vector<std::string> afterStop =
        c.at ? std::vector<std::string>{} : std::vector<std::string>{"Chpoint ServiceMain 5"};
    EXPECT_EQ(Concat(start, Concat({"Chpoint ServiceCtrlHandler " + code, "", "Chpoint SERVICE_CONTROL_STOP !!!"},
                                   Concat(afterStop, {"Chpoint Kill Service !!!"}))),
              Without(LinesAtExit(), "Chpoint Find RegKey"));
    EXPECT_EQ(c.at ? 1 : 0, CountLine(LinesAtExit(), "Chpoint Find RegKey"));
    EXPECT_EQ(Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                                "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}), Reports());
    EXPECT_EQ(c.events, Events());
    EXPECT_EQ(c.written, writtenAtStopped) << "values written when SERVICE_STOPPED was sent";
    if (!c.never) {
      EXPECT_EQ(c.written, written());
    }
    EXPECT_EQ(c.events.size(), eventsAtStopped) << "events reported when SERVICE_STOPPED was sent";
    EXPECT_EQ(c.at ? 1 : 0, host::CallCount("CreateThread"));
    EXPECT_EQ(0, host::OpenHandleCount()) << "the worker's handle was not closed";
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
    if (before == 1)
      heldAfterTheHandler = host::WaitUntil([] { return !host::DeliveredControls().empty(); }, kWaitMs);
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
    // The events with a working log, and when the system gives no texts.
    std::vector<std::string> events, withoutTexts;
  };
  const std::string noAdapter = "2 0x80000066|HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class" + kVersion;
  const Run runs[] = {
      {"a normal run", [] {}, {Written("A")}, {Written("A")}},
      {"no adapter key", [] { DeleteTree(InstancePath(kServiceTestAdapter)); }, {noAdapter}, {noAdapter}},
      {"a refused running report", [] { host::FailCall("SetServiceStatus", 3, false, ERROR_INVALID_DATA); },
       {StoppedItself("the running report", "13", "The data is invalid.")},
       {StoppedItself("the running report", "13", "no text for this code")}},
      {"a refused answer", [] { host::FailCall("SetServiceStatus", 4, false, ERROR_INVALID_DATA); },
       {Written("A"), StoppedItself("the answer to control 0x4", "13", "The data is invalid.")},
       {Written("A"), StoppedItself("the answer to control 0x4", "13", "no text for this code")}},
  };
  enum Kept { kNone, kAll, kWithoutTexts };
  struct Failure {
    const char* what;
    std::function<void()> arrange;
    Kept kept;  // the failure comes after the report, or spares it
  };
  const Failure failures[] = {
      {"event log not running", [] { host::SetEventLogRunning(false); }, kNone},
      {"source not registered", [] { host::FailCall("RegisterEventSourceA", 1, true, ERROR_ACCESS_DENIED); }, kNone},
      {"report refused", [] { host::FailCall("ReportEventA", 1, true, ERROR_INVALID_PARAMETER); }, kNone},
      {"deregistration refused", [] { host::FailCall("DeregisterEventSource", 1, true, ERROR_INVALID_HANDLE); }, kAll},
      {"no message texts", [] { host::FailCall("FormatMessageA", 1, true, ERROR_NOT_ENOUGH_MEMORY); }, kWithoutTexts},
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
    ASSERT_EQ(run.events, Events());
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
      switch (failure.kept) {
        case kNone: EXPECT_TRUE(Events().empty()); break;
        case kAll: EXPECT_EQ(run.events, Events()); break;
        case kWithoutTexts: EXPECT_EQ(run.withoutTexts, Events()); break;
      }
    }
  }
}

}  // namespace
