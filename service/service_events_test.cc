// The events a run leaves in the Application log: exactly one per outcome of
// a start, with its type, ID and strings, and none when the event log cannot
// take them, which then changes nothing else.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// "type id" as Events() gives it, from the ID the code reports with.
std::string EventHead(WORD type, DWORD id) {
  char head[32];
  std::snprintf(head, sizeof head, "%u 0x%08X", type, static_cast<unsigned>(id));
  return head;
}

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

// Every value written, the colour set chosen on an incomplete search.
std::string WrittenUncertain(const char* set, const std::string& step, const char* code, const char* text) {
  return EventHead(EVENTLOG_WARNING_TYPE, kEventSettingsWrittenColourSetUncertain) + "|" + kAdapterKey +
         "|ControlSet001|" + set + "|" + step + "|" + code + "|" + text + kVersion;
}

// Nothing written: a stop began before the job, or during its search.
std::string StoppedBeforeWriting(const char* when) {
  return EventHead(EVENTLOG_WARNING_TYPE, kEventStoppedBeforeWriting) + "|" + kRoot + "|" + when + kVersion;
}
const char kBeforeTheJob[] = "before the job began";
const char kDuringTheSearch[] = "during the search, before the first write";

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

// Where a test sends its stop or shutdown.
enum StopPoint {
  kWhileStartPending,  // ServiceMain's thread, once the stop event is made: a
                       // control on its way before the running report (as
                       // Wine lets one through)
  kBeforeTheWorker,    // ServiceMain's thread, right after the running report
  kAtTheWorkersCall,   // the worker's thread, held before one of its calls
};
// When a worker held for the stop goes on.
enum Release {
  kOnceTheStopWaits,  // once the stop waits for it
  kOnceCutOff,        // once the stop has reported it cut off; the stopped
                      // report then waits until the job has ended
  kNever,             // only once the process has ended
};
struct StopAt {
  StopPoint point;
  DWORD control;
  const char* call;  // kAtTheWorkersCall: the call, and how many of that
  int before;        // name came before it
  Release release;
};

class ServiceEventsTest : public ServiceTest {
 protected:
  void RunOnce() {
    RunAsTheScmWould(false);
    EXPECT_EQ(0, host::OpenEventSourceCount()) << "an event source was left registered";
  }

  // Runs the process to its end with a stop sent at that point.
  void RunStoppedAt(const StopAt& at) {
    callsMayFollowStopped_ = at.release == kNever;
    host::ResetCallCounts();
    struct Seen {
      std::mutex lock;
      std::thread::id serviceMain, worker;
      bool workerKnown = false, held = false;
      std::atomic<bool> stopWaits{false};
    };
    auto seen = std::make_shared<Seen>();
    host::SetCallHook([seen, at](const char* call, int before) {
      const std::string name = call;
      bool here = false;
      {
        std::lock_guard<std::mutex> guard(seen->lock);
        if (name == "RegisterServiceCtrlHandlerA") seen->serviceMain = std::this_thread::get_id();
        // The worker is the first thread but ServiceMain's to call the
        // registry.
        if (!seen->workerKnown && !OnThread(seen->serviceMain) && name.compare(0, 3, "Reg") == 0 &&
            name.compare(0, 8, "Register") != 0) {
          seen->worker = std::this_thread::get_id();
          seen->workerKnown = true;
        }
        if (seen->held) {
          // The stop's wait for the worker, after ServiceMain's own wait.
          if (name == "WaitForSingleObject" && OnThread(seen->serviceMain) && before >= 1) {
            seen->stopWaits = true;
            host::NotifyChanged();
          }
        } else {
          switch (at.point) {
            case kWhileStartPending:
              here = OnThread(seen->serviceMain) && host::SlimLocksHeldHere() == 0 &&
                     host::CallCount("CreateEventA") > 0 && !Accepted(SERVICE_RUNNING);
              break;
            case kBeforeTheWorker:
              here = OnThread(seen->serviceMain) && host::SlimLocksHeldHere() == 0 && Accepted(SERVICE_RUNNING);
              break;
            case kAtTheWorkersCall:
              here = seen->workerKnown && OnThread(seen->worker) && name == at.call && before == at.before;
              break;
          }
          seen->held = here;
        }
      }
      // The stopped report, once the job has been cut off: only after the
      // job has ended, so that anything it would report comes before it.
      if (at.release == kOnceCutOff && name == "SetServiceStatus" && OnThread(seen->serviceMain) &&
          !host::Events().empty())
        EXPECT_TRUE(host::WaitUntil([] { return host::RunningCreatedThreads() == 0; }, kWaitMs));
      if (!here) return;
      if (at.point == kWhileStartPending) {
        EXPECT_TRUE(host::SendControlOnItsWay(at.control, kWaitMs));
        return;
      }
      // The worker's hold: ServiceMain waits on its stop event first.
      if (at.point == kAtTheWorkersCall)
        host::WaitUntil([] { return host::CallCount("WaitForSingleObject") > 0; }, kWaitMs);
      // Running: the stop passes the checks; the shutdown is the system's.
      EXPECT_EQ(static_cast<DWORD>(NO_ERROR), at.control == SERVICE_CONTROL_SHUTDOWN
                                                  ? host::SendShutdown(kWaitMs)
                                                  : host::SendControl(at.control, kWaitMs));
      if (at.point != kAtTheWorkersCall) return;
      switch (at.release) {
        case kOnceTheStopWaits: EXPECT_TRUE(host::WaitUntil([seen] { return seen->stopWaits.load(); }, kWaitMs)); break;
        case kOnceCutOff: EXPECT_TRUE(host::WaitUntil([] { return !host::Events().empty(); }, kWaitMs)); break;
        case kNever: EXPECT_TRUE(host::WaitUntil([] { return host::ProcessEnded(); }, kWaitMs)); break;
      }
    });
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
    std::lock_guard<std::mutex> guard(seen->lock);
    ASSERT_TRUE(seen->held) << "the stop's point was never reached";
  }
};

// The values of the seven that the adapter's key holds.
size_t ValuesWritten() {
  size_t n = 0;
  for (const char* name : kSevenValueNames) n += ReadValue(InstancePath(kServiceTestAdapter), name).exists;
  return n;
}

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
      // A value read that fails is reported as such, not as "searching";
      // of several classes that fail, the first in the walk is named.
      {"a class before the adapter's whose values cannot be read",
       [] {
         const std::string decoy = InstancePath("{00000000-0000-0000-0000-000000000000}");
         SetValue(decoy, "DriverDesc", REG_SZ, Bytes{'x', 0});
         host::FailCallWhere("RegEnumValueA", [=](const host::CallInfo& call) { return call.keyPath == decoy; },
                             true, ERROR_ACCESS_DENIED);
       },
       {SearchFailed("5", "Access is denied.",
                     "reading the values of " + kRoot + "\\{00000000-0000-0000-0000-000000000000}\\0000")},
       "0/0"},
      {"two classes failing, the value read first",
       [] {
         const std::string first = InstancePath("{00000000-0000-0000-0000-000000000000}");
         const std::string second = InstancePath("{11111111-1111-1111-1111-111111111111}");
         SetValue(first, "DriverDesc", REG_SZ, Bytes{'x', 0});
         SetValue(second, "DriverDesc", REG_SZ, Bytes{'x', 0});
         host::FailCallWhere("RegEnumValueA", [=](const host::CallInfo& call) { return call.keyPath == first; },
                             true, ERROR_ACCESS_DENIED);
         ASSERT_TRUE(host::RefuseKeyRights(second, KEY_QUERY_VALUE));
       },
       {SearchFailed("5", "Access is denied.",
                     "reading the values of " + kRoot + "\\{00000000-0000-0000-0000-000000000000}\\0000")},
       "0/0"},
      {"two classes failing, the open first",
       [] {
         const std::string first = InstancePath("{00000000-0000-0000-0000-000000000000}");
         const std::string second = InstancePath("{11111111-1111-1111-1111-111111111111}");
         SetValue(first, "DriverDesc", REG_SZ, Bytes{'x', 0});
         SetValue(second, "DriverDesc", REG_SZ, Bytes{'x', 0});
         ASSERT_TRUE(host::RefuseKeyRights(first, KEY_QUERY_VALUE));
         host::FailCallWhere("RegEnumValueA", [=](const host::CallInfo& call) { return call.keyPath == second; },
                             true, ERROR_NOT_ENOUGH_MEMORY);
       },
       {SearchFailed("5", "Access is denied.", "opening " + kRoot + "\\{00000000-0000-0000-0000-000000000000}\\0000")},
       "0/0"},
      // The same for the _oglapp_brink.exe search, which comes after the
      // adapter's search and before any write: all is written, with set A,
      // and the event, a Warning of its own, says on what.
      {"class root refusing to list its classes to the colour set's search",
       [] { host::FailCall("RegEnumKeyExA", 2, false, ERROR_ACCESS_DENIED); },
       {WrittenUncertain("A", "listing the classes of " + kRoot, "5", "Access is denied.")}, "0/0"},
      {"class root not opened for the colour set's search",
       [] { FailColourSearchRootOpen(ERROR_NOT_ENOUGH_MEMORY); },
       {WrittenUncertain("A", "opening " + kRoot, "8",
                         "Not enough memory resources are available to process this command.")},
       "0/0"},
      {"class root reads failing until the colour set's search gives up",
       [] { host::FailCall("RegEnumKeyExA", 2, true, ERROR_KEY_DELETED); },
       {WrittenUncertain("A", "listing the classes of " + kRoot + " (given up after repeated failures)", "1018",
                         "Illegal operation attempted on a registry key that has been marked for deletion.")},
       "0/0"},
      // Found after a class that could not be read: the value exists
      // whatever that class holds, so set P is certain and the event is 100.
      {"the value found after a class whose value cannot be read",
       [] {
         const std::string decoy = InstancePath("{00000000-0000-0000-0000-000000000000}");
         SetValue(decoy, "DriverDesc", REG_SZ, Bytes{'x', 0});
         SetValue(InstancePath(kBrinkClass), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 4));
         // Only the colour set's search reads single values.
         host::FailCallWhere("RegGetValueA", [=](const host::CallInfo& call) { return call.keyPath == decoy; }, true,
                             ERROR_ACCESS_DENIED);
       },
       {Written("P")}, "0/0"},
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
// only after its last write and its event; a stop before the first write
// leaves the key as it was; a job that never returns is cut off at the
// bound, with the event that says so. A stop handled whole before the worker
// exists leaves no worker and no value, and the event that says so.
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
      {"stop before the search", "RegGetValueA", 0, SERVICE_CONTROL_STOP, false, 0,
       {StoppedBeforeWriting(kDuringTheSearch)}},
      {"stop before the first write", "RegSetValueExA", 0, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"stop between two writes", "RegSetValueExA", 3, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"stop before the event", "RegisterEventSourceA", 0, SERVICE_CONTROL_STOP, false, 7, {Written("A")}},
      {"shutdown before the search", "RegGetValueA", 0, SERVICE_CONTROL_SHUTDOWN, false, 0,
       {StoppedBeforeWriting(kDuringTheSearch)}},
      {"shutdown between two writes", "RegSetValueExA", 3, SERVICE_CONTROL_SHUTDOWN, false, 7, {Written("A")}},
      {"shutdown before the event", "RegisterEventSourceA", 0, SERVICE_CONTROL_SHUTDOWN, false, 7, {Written("A")}},
      {"a job that never returns", "RegSetValueExA", 3, SERVICE_CONTROL_STOP, true, 3, {cutOff}},
      {"whole stop before the worker exists", nullptr, 0, SERVICE_CONTROL_STOP, false, 0,
       {StoppedBeforeWriting(kBeforeTheJob)}},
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

// A stop that begins before the first write leaves the key as it was, and
// the start's one event says so, with when; unless the search found no key
// or could not finish, which stays the outcome whatever the stop.
TEST_F(ServiceEventsTest, AStopBeforeTheFirstWriteWritesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    StopAt at;
    std::string event;
  };
  const StopAt inTheSearch = {kAtTheWorkersCall, SERVICE_CONTROL_STOP, "RegEnumKeyExA", 0, kOnceTheStopWaits};
  const Case cases[] = {
      {"stop in the adapter's search", [] {}, inTheSearch, StoppedBeforeWriting(kDuringTheSearch)},
      {"shutdown in the adapter's search", [] {},
       {kAtTheWorkersCall, SERVICE_CONTROL_SHUTDOWN, "RegEnumKeyExA", 0, kOnceTheStopWaits},
       StoppedBeforeWriting(kDuringTheSearch)},
      // Its one single-value read: the _oglapp_brink.exe value's.
      {"stop in the colour set's search", [] {},
       {kAtTheWorkersCall, SERVICE_CONTROL_STOP, "RegGetValueA", 1, kOnceTheStopWaits},
       StoppedBeforeWriting(kDuringTheSearch)},
      {"stop in the search, the colour set's search to fail",
       [] { host::FailCall("RegEnumKeyExA", 2, false, ERROR_ACCESS_DENIED); }, inTheSearch,
       StoppedBeforeWriting(kDuringTheSearch)},
      {"stop in the search, a write to fail", [] { FailWrite("ApplicationLaunchMode", ERROR_ACCESS_DENIED); },
       inTheSearch, StoppedBeforeWriting(kDuringTheSearch)},
      {"stop in a search that finds nothing", [] { DeleteTree(InstancePath(kServiceTestAdapter)); }, inTheSearch,
       EventHead(EVENTLOG_WARNING_TYPE, kEventNoAdapterKey) + "|" + kRoot + kVersion},
      {"stop in a search that cannot finish", [] { host::FailCall("RegEnumKeyExA", 1, true, ERROR_KEY_DELETED); },
       inTheSearch,
       SearchFailed("1018", "Illegal operation attempted on a registry key that has been marked for deletion.",
                    "listing the classes of " + kRoot + " (given up after repeated failures)")},
      {"stop between the running report and the worker", [] {},
       {kBeforeTheWorker, SERVICE_CONTROL_STOP, nullptr, 0, kOnceTheStopWaits}, StoppedBeforeWriting(kBeforeTheJob)},
      {"shutdown between the running report and the worker", [] {},
       {kBeforeTheWorker, SERVICE_CONTROL_SHUTDOWN, nullptr, 0, kOnceTheStopWaits},
       StoppedBeforeWriting(kBeforeTheJob)},
      {"stop while start-pending", [] {}, {kWhileStartPending, SERVICE_CONTROL_STOP, nullptr, 0, kOnceTheStopWaits},
       StoppedBeforeWriting(kBeforeTheJob)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    c.arrange();
    const std::string before = DumpTree(ClassRootPath());
    ASSERT_NO_FATAL_FAILURE(RunStoppedAt(c.at));
    EXPECT_EQ(std::vector<std::string>{c.event}, Events());
    EXPECT_EQ(0, host::CallCount("RegSetValueExA"));
    EXPECT_EQ(before, DumpTree(ClassRootPath())) << "the registry changed";
    EXPECT_EQ("0/0", StoppedExitCode());
  }
}

// A job still running at the stop's bound is cut off, and event 105 is the
// start's one event: the job, let go after it, reports nothing, whatever its
// outcome would have been. What it writes then is whole, in its order.
TEST_F(ServiceEventsTest, AJobCutOffAtTheBoundReportsNothingAfterIt) {
  struct Case {
    const char* what;  // the event the job would have reported
    std::function<void()> arrange;
    const char* call;  // the worker's call it is held before
    size_t written;    // values it writes once let go
  };
  const Case cases[] = {
      {"100, held at the first write", [] {}, "RegSetValueExA", 7},
      {"101, held at the first write", [] { FailWrite("ApplicationLaunchMode", ERROR_ACCESS_DENIED); },
       "RegSetValueExA", 6},
      {"106, held at the first write", [] { FailColourSearchRootOpen(ERROR_NOT_ENOUGH_MEMORY); }, "RegSetValueExA", 7},
      {"107, held in the search", [] {}, "RegEnumKeyExA", 0},
      {"102, held in the search", [] { DeleteTree(InstancePath(kServiceTestAdapter)); }, "RegEnumKeyExA", 0},
      {"104, held in the search", [] { host::FailCall("RegEnumKeyExA", 1, true, ERROR_KEY_DELETED); },
       "RegEnumKeyExA", 0},
  };
  char waited[16];
  std::snprintf(waited, sizeof waited, "%u", static_cast<unsigned>(kJobStopWaitMs));
  const std::string cutOff = EventHead(EVENTLOG_ERROR_TYPE, kEventJobCutOff) + "|" + waited + kVersion;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(RunStoppedAt({kAtTheWorkersCall, SERVICE_CONTROL_STOP, c.call, 0, kOnceCutOff}));
    EXPECT_EQ(std::vector<std::string>{cutOff}, Events());
    EXPECT_EQ(c.written, ValuesWritten());
    for (const ExpectedValue& e : SevenValues(false)) {
      StoredValue value = ReadValue(InstancePath(kServiceTestAdapter), e.name);
      if (value.exists) EXPECT_EQ(e.hex, Hex(value.data)) << e.name;
    }
  }
}

// Whatever way a start goes, it leaves exactly one outcome event.
TEST_F(ServiceEventsTest, EveryStartLeavesExactlyOneOutcomeEvent) {
  struct Path {
    const char* what;
    std::function<void()> arrange;
    bool stopAt;  // false: run as the service control manager would
    StopAt at;
    DWORD id;
  };
  const StopAt normal = {kAtTheWorkersCall, 0, nullptr, 0, kOnceTheStopWaits};
  const Path paths[] = {
      {"a start that goes well", [] {}, false, normal, kEventSettingsWritten},
      {"no adapter key", [] { DeleteTree(InstancePath(kServiceTestAdapter)); }, false, normal, kEventNoAdapterKey},
      {"a search that cannot finish", [] { host::FailCall("RegOpenKeyExA", 1, false, ERROR_NOT_ENOUGH_MEMORY); },
       false, normal, kEventSearchFailed},
      {"a value refused", [] { FailWrite("ApplicationLaunchMode", ERROR_ACCESS_DENIED); }, false, normal,
       kEventSettingsNotWritten},
      {"the colour set's search incomplete", [] { FailColourSearchRootOpen(ERROR_NOT_ENOUGH_MEMORY); }, false, normal,
       kEventSettingsWrittenColourSetUncertain},
      {"stopped while start-pending", [] {}, true,
       {kWhileStartPending, SERVICE_CONTROL_STOP, nullptr, 0, kOnceTheStopWaits}, kEventStoppedBeforeWriting},
      {"stopped before the worker", [] {}, true,
       {kBeforeTheWorker, SERVICE_CONTROL_STOP, nullptr, 0, kOnceTheStopWaits}, kEventStoppedBeforeWriting},
      {"stopped in the search", [] {}, true,
       {kAtTheWorkersCall, SERVICE_CONTROL_STOP, "RegEnumKeyExA", 0, kOnceTheStopWaits}, kEventStoppedBeforeWriting},
      {"stopped between two writes", [] {}, true,
       {kAtTheWorkersCall, SERVICE_CONTROL_STOP, "RegSetValueExA", 3, kOnceTheStopWaits}, kEventSettingsWritten},
      {"shut down before the event", [] {}, true,
       {kAtTheWorkersCall, SERVICE_CONTROL_SHUTDOWN, "RegisterEventSourceA", 0, kOnceTheStopWaits},
       kEventSettingsWritten},
      {"cut off, then ending", [] {}, true,
       {kAtTheWorkersCall, SERVICE_CONTROL_STOP, "RegSetValueExA", 3, kOnceCutOff}, kEventJobCutOff},
      {"cut off for good", [] {}, true, {kAtTheWorkersCall, SERVICE_CONTROL_STOP, "RegSetValueExA", 3, kNever},
       kEventJobCutOff},
  };
  auto ids = [] {
    std::vector<DWORD> out;
    for (const host::LoggedEvent& event : host::Events()) out.push_back(event.id);
    return out;
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    FreshRegistry();
    callsMayFollowStopped_ = false;
    path.arrange();
    if (path.stopAt) {
      ASSERT_NO_FATAL_FAILURE(RunStoppedAt(path.at));
    } else {
      ASSERT_NO_FATAL_FAILURE(RunOnce());
    }
    EXPECT_EQ(std::vector<DWORD>{path.id}, ids());
  }
  // A start that fails before its job: the event that says why is its one.
  for (const StartUpFailure& failure : StartUpFailures()) {
    SCOPED_TRACE(failure.what);
    FreshRegistry();
    callsMayFollowStopped_ = false;
    InjectStartUpFailure(failure);
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    host::SetCallHook(nullptr);
    EXPECT_EQ(std::vector<DWORD>{kEventStoppedItself}, ids());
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
