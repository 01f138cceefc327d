// The service host on the stand-in service control manager: the reports it
// sends, the log it leaves, and how it stops, normally and under faults.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host_control.h"
#include "log/checkpoint_log.h"
#include "log/event_ids.h"
#include "service/service.h"
#include "tests/host/service_harness.h"

namespace {

bool Is(const char* call, const char* name) { return std::strcmp(call, name) == 0; }

// The IDs of the events the run reported, in order.
std::vector<DWORD> EventIds() {
  std::vector<DWORD> ids;
  for (const host::LoggedEvent& event : host::Events()) ids.push_back(event.id);
  return ids;
}

TEST_F(ServiceTest, StartedFromAConsoleExitsWith1063AndLogsNothing) {
  EXPECT_EQ(1063, RunServiceProcess());
  EXPECT_FALSE(FileExists(kLogFileName));
  EXPECT_TRUE(host::Reports().empty());
}

// Stop and shutdown end a normal run the same way.
TEST_F(ServiceTest, NormalStartRunsTheJobAndStopsOnStopOrShutdown) {
  const struct {
    DWORD control;
    const char* line;
  } stops[] = {{SERVICE_CONTROL_STOP, "Chpoint ServiceCtrlHandler 0x1"},
               {SERVICE_CONTROL_SHUTDOWN, "Chpoint ServiceCtrlHandler 0x5"}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.line);
    FreshRegistry();
    StartRunning();
    EXPECT_EQ(kStartReports, Reports());
    std::vector<std::string> lines = Checkpoints();
    EXPECT_EQ(kStartLines, Without(lines, "Chpoint Find RegKey"));
    // The worker's line comes after "ServiceMain 5", anywhere among the rest.
    auto find = std::find(lines.begin(), lines.end(), "Chpoint Find RegKey");
    EXPECT_GT(find - lines.begin(), 4);
    EXPECT_EQ("01000000", Hex(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").data));

    // The log as it stands when SERVICE_STOPPED goes out: the last report
    // is the last thing the process does.
    std::vector<std::string> linesAtStopped;
    host::SetCallHook([&](const char* call, int) {
      if (Is(call, "SetServiceStatus")) linesAtStopped = Checkpoints();
    });
    if (stop.control == SERVICE_CONTROL_SHUTDOWN) {
      // Only the system sends it, at shutdown: ControlService refuses it.
      ASSERT_EQ(ERROR_INVALID_PARAMETER, host::SendControl(stop.control, kWaitMs));
      EXPECT_TRUE(host::DeliveredControls().empty());
      ASSERT_EQ(NO_ERROR, host::SendShutdown(kWaitMs));
    } else {
      ASSERT_EQ(NO_ERROR, host::SendControl(stop.control, kWaitMs));
    }
    EXPECT_EQ(0, WaitForExit());
    EXPECT_EQ(Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                     "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}),
              Reports());
    EXPECT_EQ(Concat(kStartLines, {stop.line, "", "Chpoint SERVICE_CONTROL_STOP !!!", "Chpoint Kill Service !!!"}),
              Without(LinesAtExit(), "Chpoint Find RegKey"));
    EXPECT_EQ(LinesAtExit(), linesAtStopped) << "a line written after SERVICE_STOPPED";
    ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    // The stop event is closed, and so is the worker's handle, by the stop
    // that waited for it.
    EXPECT_EQ(0, host::OpenEventCount());
    EXPECT_EQ(0, host::OpenHandleCount());
    EXPECT_EQ(SERVICE_STOP_PENDING, TheServiceRun.CurrentState);
    host::SetCallHook(nullptr);
  }
}

// The handler's own table covers every code, also those the service control
// manager never lets through while the service runs: ControlService refuses
// them first (and the service sees nothing), then each is handed over as a
// control already on its way.
TEST_F(ServiceTest, EveryOtherControlIsLoggedAndAnsweredWithTheCurrentState) {
  struct Case {
    DWORD code;
    const char* hex;
    const char* message;  // null: the control has none
    DWORD controlService;  // what ControlService gives while running
  };
  const Case cases[] = {
      {SERVICE_CONTROL_PAUSE, "0x2", "SERVICE_CONTROL_PAUSE !!!", ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_CONTINUE, "0x3", "SERVICE_CONTROL_CONTINUE !!!", ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_INTERROGATE, "0x4", "SERVICE_CONTROL_INTERROGATE !!!", NO_ERROR},
      {SERVICE_CONTROL_PARAMCHANGE, "0x6", nullptr, NO_ERROR},
      {SERVICE_CONTROL_NETBINDADD, "0x7", nullptr, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_NETBINDREMOVE, "0x8", nullptr, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_NETBINDENABLE, "0x9", nullptr, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_NETBINDDISABLE, "0xa", nullptr, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_CONTROL_DEVICEEVENT, "0xb", "SERVICE_CONTROL_DEVICEEVENT !!!", ERROR_INVALID_PARAMETER},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, "0xc", "SERVICE_CONTROL_HARDWAREPROFILECHANGE !!!",
       ERROR_INVALID_PARAMETER},
      {0, "0x0", nullptr, ERROR_INVALID_PARAMETER},
      {13, "0xd", nullptr, ERROR_INVALID_PARAMETER},
      {0x40, "0x40", nullptr, ERROR_INVALID_PARAMETER},
      {0x7F, "0x7f", nullptr, ERROR_INVALID_PARAMETER},
      {0x80, "0x80", nullptr, NO_ERROR},
      {0xFF, "0xff", nullptr, NO_ERROR},
      {0x100, "0x100", nullptr, ERROR_INVALID_PARAMETER},
      {0xDEADBEEF, "0xdeadbeef", nullptr, ERROR_INVALID_PARAMETER},
  };
  StartRunning();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    size_t lines = Checkpoints().size(), reports = host::Reports().size();
    size_t delivered = host::DeliveredControls().size();
    ASSERT_EQ(c.controlService, host::SendControl(c.code, kWaitMs));
    if (c.controlService != NO_ERROR) {
      EXPECT_EQ(delivered, host::DeliveredControls().size());
      EXPECT_EQ(lines, Checkpoints().size());
      EXPECT_EQ(reports, host::Reports().size());
      ASSERT_TRUE(host::SendControlOnItsWay(c.code, kWaitMs));
    }
    std::vector<std::string> expected = {std::string("Chpoint ServiceCtrlHandler ") + c.hex, ""};
    if (c.message) expected.push_back(std::string("Chpoint ") + c.message);
    std::vector<std::string> now = Checkpoints();
    EXPECT_EQ(expected, std::vector<std::string>(now.begin() + lines, now.end()));
    std::vector<std::string> sent = Reports();
    EXPECT_EQ(std::vector<std::string>{"RUNNING controls 13 exit 0 checkpoint 0 hint 0"},
              std::vector<std::string>(sent.begin() + reports, sent.end()));
  }
  // Pause changed nothing: the service still stops normally.
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ("STOPPED controls 13 exit 0 checkpoint 0 hint 0", Reports().back());
}

// Each way a start can fail leaves exactly its lines and reports, main
// returns 0 once the dispatcher is released, the stop event is closed, and
// nothing is written after the process ended. Without a status handle
// ServiceMain ends silently and nothing releases the dispatcher: the
// service control manager would end such a process.
TEST_F(ServiceTest, StartUpFailures) {
  for (const StartUpFailure& c : StartUpFailures()) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    // The failure's event, held in its registration: reported by
    // ServiceMain's own thread, with no stopped report accepted and
    // ServiceMain not returned meanwhile.
    std::atomic<bool> eventSeen{false}, eventFirst{false};
    std::thread::id serviceMain;
    InjectStartUpFailure(c, [&](const char* call, int) {
      if (Is(call, "RegisterServiceCtrlHandlerA")) serviceMain = std::this_thread::get_id();
      if (Is(call, "RegisterEventSourceA")) {
        eventSeen = true;
        eventFirst = OnThread(serviceMain) && !Accepted(SERVICE_STOPPED) && !ServiceMainReturned();
      }
    });
    StartProcess();
    if (c.reports.empty()) {
      // Nothing can be reported: the process ends itself with the error,
      // so that the service control manager does not wait for it for ever.
      EXPECT_EQ(static_cast<int>(c.error), WaitForExit());
      EXPECT_TRUE(host::ExitProcessCode(nullptr));
      EXPECT_EQ(c.lines, Checkpoints());
      EXPECT_TRUE(host::Reports().empty());
      EXPECT_EQ(0, host::CallCount("CreateEventA"));
    } else {
      EXPECT_EQ(0, WaitForExit());
      // main waits for the stop's last line even when ServiceMain's thread wrote it.
      EXPECT_EQ(c.lines, LinesAtExit());
      EXPECT_EQ(c.reports, Reports());
      ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
    }
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    EXPECT_EQ(c.lines, Checkpoints()) << "lines written after the process had ended";
    EXPECT_TRUE(eventSeen);
    EXPECT_TRUE(eventFirst) << "the event was not ServiceMain's, before its stopped report";
    EXPECT_EQ(0, host::OpenHandleCount()) << "the stop event was not closed";
    EXPECT_EQ(0, host::BadHandleUses());
    host::ClearFaults();
    host::SetCallHook(nullptr);
  }
}

// A refused report in answer to a control stops the service. For a stop the
// refused stop-pending report runs KillService, and the stop's own
// KillService runs after it: both take their steps and write their lines,
// but the service stops once, with one stopped report.
TEST_F(ServiceTest, ARefusedAnswerStopsTheServiceOnce) {
  const struct {
    DWORD control;
    std::string refused;
    // A stop asked for keeps exit code 0; a self-stop gives the refusal's.
    std::string stopped;
    std::vector<std::string> lines;
  } answers[] = {
      {SERVICE_CONTROL_STOP,
       "STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000 refused",
       "STOPPED controls 13 exit 0 checkpoint 0 hint 0",
       {"Chpoint ServiceCtrlHandler 0x1", "", "Chpoint SERVICE_CONTROL_STOP !!!", "Chpoint Kill Service !!!",
        "Chpoint Kill Service !!!"}},
      {SERVICE_CONTROL_INTERROGATE,
       "RUNNING controls 13 exit 0 checkpoint 0 hint 0 refused",
       "STOPPED controls 13 exit 13 checkpoint 0 hint 0",
       {"Chpoint ServiceCtrlHandler 0x4", "", "Chpoint SERVICE_CONTROL_INTERROGATE !!!", "Chpoint Kill Service !!!"}},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.lines[0]);
    FreshRegistry();
    StartRunning();
    host::FailCall("SetServiceStatus", 1, false, ERROR_INVALID_DATA);
    ASSERT_EQ(NO_ERROR, host::SendControl(answer.control, kWaitMs));
    EXPECT_EQ(0, WaitForExit());
    EXPECT_EQ(Concat(kStartReports, {answer.refused, answer.stopped}), Reports());
    EXPECT_EQ(Concat(kStartLines, answer.lines), Without(LinesAtExit(), "Chpoint Find RegKey"));
    ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    host::ClearFaults();
  }
}

// A self-stop: the refused answer's error is the exit code, and its event,
// reported by ServiceMain, comes before SERVICE_STOPPED.
TEST_F(ServiceTest, RefusedAnswerStopsTheService) {
  StartRunning();
  host::FailCall("SetServiceStatus", 1, false, ERROR_INVALID_DATA);
  std::atomic<size_t> eventsAtStopped{99};
  host::SetCallHook([&](const char* call, int before) {
    if (Is(call, "SetServiceStatus") && before == 4) eventsAtStopped = host::Events().size();
  });
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"RUNNING controls 13 exit 0 checkpoint 0 hint 0 refused",
                                   "STOPPED controls 13 exit 13 checkpoint 0 hint 0"}),
            Reports());
  EXPECT_EQ(Concat(kStartLines, {"Chpoint ServiceCtrlHandler 0x4", "", "Chpoint SERVICE_CONTROL_INTERROGATE !!!",
                                 "Chpoint Kill Service !!!"}),
            Without(LinesAtExit(), "Chpoint Find RegKey"));
  EXPECT_EQ(2u, host::Events().size());
  EXPECT_EQ(host::Events().size(), eventsAtStopped.load()) << "an event after SERVICE_STOPPED";
  ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  host::SetCallHook(nullptr);
  host::ClearFaults();
}

// No service control manager lets a control through while start-pending
// (1061, for every code): the handler's own rule for an answer then is
// pinned with one already on its way, after the refusal.
TEST_F(ServiceTest, ControlsDuringStartUpAreAnsweredStartPending) {
  // Sent while ServiceMain creates its event, before the running report.
  std::atomic<DWORD> refused{NO_ERROR};
  std::atomic<size_t> deliveredAtRefusal{99};
  host::SetCallHook([&](const char* call, int) {
    if (std::string(call) != "CreateEventA") return;
    refused = host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs);
    deliveredAtRefusal = host::DeliveredControls().size();
    EXPECT_TRUE(host::SendControlOnItsWay(SERVICE_CONTROL_INTERROGATE, kWaitMs));
  });
  StartProcess();
  ASSERT_TRUE(host::WaitForState(SERVICE_RUNNING, kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"START_PENDING controls 8 exit 0 checkpoint 1 hint 3000",
                                      "START_PENDING controls 8 exit 0 checkpoint 0 hint 0",
                                      "START_PENDING controls 8 exit 0 checkpoint 2 hint 1000",
                                      "RUNNING controls 13 exit 0 checkpoint 0 hint 0"}),
            Reports());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), refused.load());
  EXPECT_EQ(0u, deliveredAtRefusal.load());
  WaitForStartUp();
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
}

// --- Hooks that hold one thread at a chosen point of another's run ---------

// A line of the log or a described report, once made.
bool Made(const std::string& what) {
  if (CountLine(Checkpoints(), what) > 0) return true;
  for (const auto& report : host::Reports())
    if (Describe(report) == what) return true;
  return false;
}

bool LastReportIs(const std::string& what) {
  std::vector<host::StatusReport> reports = host::Reports();
  return !reports.empty() && Describe(reports.back()) == what;
}

// A flag a hook sets and another thread waits for.
class Flag {
 public:
  void Set() {
    value_ = true;
    host::NotifyChanged();
  }
  bool operator()() const { return value_.load(); }
  void Reset() { value_ = false; }

 private:
  std::atomic<bool> value_{false};
};

// Which thread is which, from the calls each makes: the dispatcher's (main's),
// ServiceMain's, and the one whose status report is the latest (reports are
// made under the status lock, so the hook sees them in their order).
class Threads {
 public:
  void Note(const char* call) {
    std::lock_guard<std::mutex> guard(lock_);
    std::thread::id me = std::this_thread::get_id();
    if (Is(call, "StartServiceCtrlDispatcherA")) dispatcher_ = me;
    if (Is(call, "RegisterServiceCtrlHandlerA")) serviceMain_ = me;
    if (Is(call, "SetServiceStatus")) reporter_ = me;
  }
  bool OnDispatcher() { return On(dispatcher_); }
  bool OnServiceMain() { return On(serviceMain_); }
  bool OnReporter() { return On(reporter_); }

 private:
  bool On(const std::thread::id& id) {
    std::lock_guard<std::mutex> guard(lock_);
    return OnThread(id);
  }
  std::mutex lock_;
  std::thread::id dispatcher_, serviceMain_, reporter_;
};

// The stand-in service control manager answers as ControlService does, in
// each state the service goes through: the code first (87 for those only
// the system sends, even to a stopped service), then a service not running
// (1062), then a pending state (1061 for every code, the stop included while
// start-pending), then the accepted controls (1052; interrogate and 128 to
// 255 need none). The system's shutdown goes only to a service that runs.
// Nothing refused reaches the handler.
TEST_F(ServiceTest, ControlsAreCheckedAsControlServiceChecksThem) {
  const DWORD codes[] = {SERVICE_CONTROL_STOP,        SERVICE_CONTROL_PAUSE,      SERVICE_CONTROL_INTERROGATE,
                         SERVICE_CONTROL_SHUTDOWN,    SERVICE_CONTROL_PARAMCHANGE, SERVICE_CONTROL_NETBINDADD,
                         SERVICE_CONTROL_DEVICEEVENT, 0,                           0x80};
  const DWORD kNo = ERROR_SERVICE_CANNOT_ACCEPT_CTRL, kBad = ERROR_INVALID_PARAMETER,
              kOff = ERROR_SERVICE_NOT_ACTIVE, kNot = ERROR_INVALID_SERVICE_CONTROL;
  // Running, the stop is left out: it would end the run (its own tests send it).
  const std::vector<DWORD> startPending = {kNo, kNo, kNo, kBad, kNo, kNo, kBad, kBad, kNo};
  const std::vector<DWORD> running = {99, kNot, NO_ERROR, kBad, NO_ERROR, kNot, kBad, kBad, NO_ERROR};
  const std::vector<DWORD> stopPending = {kNo, kNo, kNo, kBad, kNo, kNo, kBad, kBad, kNo};
  const std::vector<DWORD> stopped = {kOff, kOff, kOff, kBad, kOff, kOff, kBad, kBad, kOff};
  auto answers = [&](bool withStop) {
    std::vector<DWORD> got;
    for (DWORD code : codes) got.push_back(code == SERVICE_CONTROL_STOP && !withStop ? 99 : host::SendControl(code, kWaitMs));
    return got;
  };

  std::vector<DWORD> atStartPending, atStopPending;
  DWORD shutdownAtStartPending = 0;
  size_t deliveredAtStartPending = 99, deliveredAtStopPending = 99;
  Flag checked;
  Threads threads;
  host::SetCallHook([&](const char* call, int) {
    threads.Note(call);
    if (Is(call, "CreateEventA")) {
      atStartPending = answers(true);
      shutdownAtStartPending = host::SendShutdown(kWaitMs);
      deliveredAtStartPending = host::DeliveredControls().size();
    }
    // The stop's handler, once stop-pending is reported, waits here until
    // the test has sent its controls.
    if (threads.OnDispatcher() && !checked() && host::SlimLocksHeldHere() == 0 &&
        Accepted(SERVICE_STOP_PENDING)) {
      atStopPending = answers(true);
      deliveredAtStopPending = host::DeliveredControls().size();
      checked.Set();
    }
  });
  StartRunning();
  EXPECT_EQ(startPending, atStartPending);
  EXPECT_EQ(kNo, shutdownAtStartPending);
  EXPECT_EQ(0u, deliveredAtStartPending);
  EXPECT_EQ(running, answers(false));
  EXPECT_EQ((std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PARAMCHANGE, 0x80}),
            host::DeliveredControls());
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  host::SetCallHook(nullptr);
  EXPECT_TRUE(checked()) << "stop-pending was never seen";
  EXPECT_EQ(stopPending, atStopPending);
  EXPECT_EQ(3u, deliveredAtStopPending) << "a control let through while stop-pending";
  EXPECT_EQ(stopped, answers(true));
  EXPECT_EQ(kOff, host::SendShutdown(kWaitMs));
  EXPECT_EQ((std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PARAMCHANGE, 0x80, SERVICE_CONTROL_STOP}),
            host::DeliveredControls());
}

const std::vector<std::string> kStopLines = {"Chpoint ServiceCtrlHandler 0x1", "",
                                             "Chpoint SERVICE_CONTROL_STOP !!!"};

std::vector<std::string> Head(const std::vector<std::string>& all, size_t n) {
  return std::vector<std::string>(all.begin(), all.begin() + n);
}

// A control that reaches the handler once it is registered but before
// ServiceMain has the status handle is logged but not answered: a report on
// no handle would fail and stop the service. The service control manager
// refuses one then (start-pending, nothing reported yet); the handler's rule
// is pinned with one already on its way.
TEST_F(ServiceTest, AControlBeforeTheStatusHandleIsKnownIsLoggedButNotAnswered) {
  host::SetCallHook([](const char* call, int) {
    if (Is(call, "HandlerRegistered")) {
      EXPECT_EQ(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, host::SendControl(SERVICE_CONTROL_INTERROGATE, kWaitMs));
      EXPECT_TRUE(host::DeliveredControls().empty());
      EXPECT_TRUE(host::SendControlOnItsWay(SERVICE_CONTROL_INTERROGATE, kWaitMs));
    }
  });
  StartRunning();
  EXPECT_EQ(kStartReports, Reports());
  EXPECT_EQ(Concat({"Chpoint ServiceMain 1", "Chpoint ServiceCtrlHandler 0x4", "",
                    "Chpoint SERVICE_CONTROL_INTERROGATE !!!"},
                   std::vector<std::string>(kStartLines.begin() + 1, kStartLines.end())),
            Without(Checkpoints(), "Chpoint Find RegKey"));
  ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                   "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}),
            Reports());
}

// A stop meeting each step of start-up at exactly one point. ServiceMain posts
// the stop after one of its lines or reports. Before the running report the
// service control manager refuses it and the run goes on untouched; after
// it, ServiceMain waits there until the stop has reached its hold: the end
// of the process (the whole stop ran), or a point inside the stop, where the
// stop waits until ServiceMain has gone on to its wait or returned. Whatever
// the point, no start-up report follows the
// stop (not even one made after the process ended), the stop event is closed
// or, when ServiceMain's waits for it failed, left open but never misused,
// and the worker starts only once running was reported.
TEST_F(ServiceTest, StopMeetsStartUpAtEachPoint) {
  // kHandedOver: the stop's handler has returned; once the worker runs, the
  // handler hands KillService to ServiceMain, which runs it after its wait.
  enum class Hold { kWholeStop, kHandedOver, kAfterStopPending, kBeforeStoppedReport };
  struct Race {
    const char* what;
    const char* after;  // ServiceMain's line or report
    Hold hold;
    bool waitsFail;
    size_t linesBefore, reportsBefore;
    // Else an interrogate whose answer is refused: the service stops itself.
    bool stop = true;
    // What the service control manager answers the control: NO_ERROR when
    // it lets it through.
    DWORD controlService = NO_ERROR;
  };
  const Race races[] = {
      // No service control manager lets a control through while the service
      // is start-pending (1061 for every code): these rows once pinned a stop
      // delivered there, a sequence that never happens. Each now sends its
      // control at the same point, which is refused and changes nothing; the
      // run goes on and stops normally once running.
      {"stop refused before the first start-pending report", "Chpoint ServiceMain 2", Hold::kWholeStop, false, 2, 0,
       true, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"stop refused before the stop event exists", "Chpoint ServiceMain 3", Hold::kWholeStop, false, 3, 1, true,
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"stop refused before the second start-pending report", "Chpoint ServiceMain 4", Hold::kWholeStop, false, 4, 1,
       true, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"stop refused before the running report", "START_PENDING controls 8 exit 0 checkpoint 2 hint 1000",
       Hold::kWholeStop, false, 4, 2, true, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"interrogate refused before the stop event exists", "Chpoint ServiceMain 3", Hold::kWholeStop, false, 3, 1,
       false, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      // The nearest meetings that do happen: a control let through as soon as
      // the running report is accepted, while ServiceMain is still on its way
      // to start the worker.
      {"whole stop before the worker starts", "RUNNING controls 13 exit 0 checkpoint 0 hint 0", Hold::kWholeStop, false,
       5, 3},
      {"stop handed over before ServiceMain waits", "Chpoint ServiceMain 6", Hold::kHandedOver, false, 7, 3},
      {"stop begun before the worker starts", "RUNNING controls 13 exit 0 checkpoint 0 hint 0",
       Hold::kAfterStopPending, false, 5, 3},
      {"event signalled before the worker starts, stopped report not yet made",
       "RUNNING controls 13 exit 0 checkpoint 0 hint 0", Hold::kBeforeStoppedReport, false, 5, 3},
      // A refused answer before the worker starts: its self-stop, like a
      // stop, keeps ServiceMain from starting the worker.
      {"refused answer before the worker starts", "RUNNING controls 13 exit 0 checkpoint 0 hint 0", Hold::kWholeStop,
       false, 5, 3, false},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    FreshRegistry();
    const bool refused = race.controlService != NO_ERROR;
    if (race.waitsFail) host::FailCall("WaitForSingleObject", 1, true, ERROR_INVALID_HANDLE);
    // A refused control is never answered: no report of its to refuse.
    if (!race.stop && !refused)
      host::FailCall("SetServiceStatus", static_cast<int>(race.reportsBefore) + 1, false, ERROR_INVALID_DATA);
    Threads threads;
    Flag posted, held, released;
    std::atomic<bool> signalled{false};
    std::atomic<DWORD> answered{NO_ERROR};
    std::atomic<size_t> deliveredThen{99};
    host::SetCallHook([&](const char* call, int) {
      threads.Note(call);
      if (threads.OnServiceMain()) {
        if (!posted() && host::SlimLocksHeldHere() == 0 && Made(race.after)) {
          // Marked first: the handler may run at once and must see it.
          posted.Set();
          answered = host::PostControl(race.stop ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE);
          deliveredThen = host::DeliveredControls().size();
          // Nothing reached the handler: start-up goes on.
          if (answered.load() != NO_ERROR) return;
          // The handler's part of the stop is all done before ServiceMain
          // goes on: the rest of the stop is ServiceMain's own.
          if (race.hold == Hold::kHandedOver || race.hold == Hold::kWholeStop)
            host::WaitUntil([] { return !host::DeliveredControls().empty(); }, kWaitMs);
          else
            host::WaitUntil([&] { return held(); }, kWaitMs);
        } else if (posted() && (Is(call, "WaitForSingleObject") || Is(call, "Sleep"))) {
          // ServiceMain waits for the stop event, or for the handler.
          released.Set();
        }
        return;
      }
      if (!threads.OnDispatcher() || !posted() || held() || refused) return;
      bool at = false;
      switch (race.hold) {
        case Hold::kWholeStop:
        case Hold::kHandedOver: break;
        case Hold::kAfterStopPending:
          at = host::SlimLocksHeldHere() == 0 && Made("STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000");
          break;
        // The next point of the seam after the signal.
        case Hold::kBeforeStoppedReport:
          at = signalled && !Is(call, "SetEvent");
          break;
      }
      if (Is(call, "SetEvent")) signalled = true;
      if (at) {
        held.Set();
        host::WaitUntil([&] { return released() || ServiceMainReturned(); }, kWaitMs);
      }
    });
    if (refused) {
      // The refused control left no trace; the stop sent once running ends
      // the run as any other.
      StartRunning();
      EXPECT_TRUE(posted());
      EXPECT_EQ(race.controlService, answered.load());
      EXPECT_EQ(0u, deliveredThen.load());
      EXPECT_EQ(kStartReports, Reports());
      EXPECT_EQ(kStartLines, Without(Checkpoints(), "Chpoint Find RegKey"));
      ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
      EXPECT_EQ(0, WaitForExit());
      ASSERT_TRUE(host::WaitForServiceMainReturn(kWaitMs));
      ASSERT_TRUE(host::JoinThreads(kWaitMs));
      host::SetCallHook(nullptr);
      EXPECT_EQ(Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                       "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}),
                Reports());
      EXPECT_EQ(Concat(kStartLines, Concat(kStopLines, {"Chpoint Kill Service !!!"})),
                Without(LinesAtExit(), "Chpoint Find RegKey"));
      EXPECT_EQ(std::vector<DWORD>{SERVICE_CONTROL_STOP}, host::DeliveredControls());
      EXPECT_EQ(1, host::CallCount("CreateThread"));
      EXPECT_EQ("01000000", Hex(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").data));
      EXPECT_EQ(0, host::OpenEventCount()) << "the stop event was left open";
      EXPECT_EQ(0, host::BadHandleUses());
      host::ClearFaults();
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
    EXPECT_TRUE(posted());
    EXPECT_EQ(NO_ERROR, answered.load());
    EXPECT_EQ(race.hold != Hold::kWholeStop && race.hold != Hold::kHandedOver, held())
        << "the stop never reached its hold";

    const std::vector<std::string> stopReports =
        race.stop ? std::vector<std::string>{"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                             "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}
                  : std::vector<std::string>{"RUNNING controls 13 exit 0 checkpoint 0 hint 0 refused",
                                             "STOPPED controls 13 exit 13 checkpoint 0 hint 0"};
    const std::vector<std::string> stopLines =
        race.stop ? kStopLines
                  : std::vector<std::string>{"Chpoint ServiceCtrlHandler 0x4", "", "Chpoint SERVICE_CONTROL_INTERROGATE !!!"};
    EXPECT_EQ(Concat(Head(kStartReports, race.reportsBefore), stopReports), Reports());
    // A stop after the running report meets "ServiceMain 5" on its way.
    std::vector<std::string> startLines = Head(kStartLines, race.linesBefore);
    std::vector<std::string> afterStop;
    if (race.linesBefore == 5 && race.hold != Hold::kHandedOver) {
      startLines.pop_back();
      afterStop.push_back("Chpoint ServiceMain 5");
    }
    EXPECT_EQ(Concat(startLines, Concat(stopLines, Concat(afterStop, {"Chpoint Kill Service !!!"}))),
              Without(LinesAtExit(), "Chpoint Find RegKey"));
    // The worker only when it was started before the stop began (it logs
    // "ServiceMain 6" just after), never once a stop has begun. A refused
    // answer's event has a thread of its own.
    EXPECT_EQ(race.linesBefore == kStartLines.size() ? 1 : 0, host::CallCount("CreateThread"));
    if (race.linesBefore < kStartLines.size()) {
      EXPECT_FALSE(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").exists)
          << "the job ran after the stop had begun";
    }
    // One outcome event: a self-stop's says why; a stop with no worker needs
    // its own; a worker racing the stop writes all or nothing, and says which.
    const std::vector<DWORD> ids = EventIds();
    if (race.linesBefore == kStartLines.size()) {
      ASSERT_EQ(1u, ids.size());
      EXPECT_TRUE(ids[0] == kEventSettingsWritten || ids[0] == kEventStoppedBeforeWriting) << ids[0];
    } else {
      EXPECT_EQ(std::vector<DWORD>{race.stop ? kEventStoppedBeforeWriting : kEventStoppedItself}, ids);
    }
    EXPECT_EQ(0, host::OpenEventCount()) << "the stop event was left open";
    EXPECT_EQ(0, host::BadHandleUses());
    host::ClearFaults();
  }
}

// The same stop, posted at points of start-up and left to race it for real:
// the deterministic table above pins each meeting, this gives
// ThreadSanitizer two threads touching the status state at once. Whatever
// the interleaving, the reports stay in order, one KillService runs, the
// event is closed, and the worker starts only once running was reported.
TEST_F(ServiceTest, StopRacingStartUpKeepsEverythingInOrder) {
  struct Point {
    const char* call;
    int before;
    // What the service control manager answers a stop sent there. While
    // start-pending it lets none through: the stop then goes the moment the
    // running report is accepted, racing ServiceMain on its way to the
    // worker, the nearest a real one comes to those points.
    DWORD controlService;
  };
  const Point points[] = {{"SetServiceStatus", 0, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                          {"SetServiceStatus", 1, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                          {"SetServiceStatus", 2, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                          {"CreateThread", 0, NO_ERROR}};
  for (const Point& point : points) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(::testing::Message() << "stop posted at " << point.call << " #" << point.before << ", round "
                                        << round);
      FreshRegistry();
      std::atomic<bool> workerAfterStop{false};
      std::atomic<DWORD> answered{99}, lateAnswer{99};
      Flag refused, late;
      host::SetCallHook([&](const char* call, int before) {
        if (Is(call, "CreateThread") && Made("STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000")) workerAfterStop = true;
        if (Is(call, point.call) && before == point.before) {
          answered = host::PostControl(SERVICE_CONTROL_STOP);
          if (answered.load() != NO_ERROR) refused.Set();
        }
        // At the first point of any thread once running is accepted.
        if (refused() && !late() && Accepted(SERVICE_RUNNING)) {
          late.Set();
          lateAnswer = host::PostControl(SERVICE_CONTROL_STOP);
        }
      });
      RunToTheEnd();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(point.controlService, answered.load());
      if (point.controlService != NO_ERROR) {
        EXPECT_EQ(NO_ERROR, lateAnswer.load());
      }

      std::vector<std::string> reports = Reports();
      ASSERT_GE(reports.size(), 2u);
      ASSERT_LE(reports.size(), kStartReports.size() + 2);
      size_t before = reports.size() - 2;
      EXPECT_EQ(Concat(Head(kStartReports, before), {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000",
                                                     "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}),
                reports);
      EXPECT_EQ(1, CountLine(Checkpoints(), "Chpoint Kill Service !!!"));
      // The worker starts only if running was reported and no stop had
      // begun; when it did not start, nothing was written.
      EXPECT_FALSE(workerAfterStop) << "the worker was started after the stop had begun";
      EXPECT_LE(host::CallCount("CreateThread"), before == kStartReports.size() ? 1 : 0);
      if (host::CallCount("CreateThread") == 0) {
        EXPECT_FALSE(ReadValue(InstancePath(kServiceTestAdapter), "ApplicationLaunchMode").exists);
      }
      // Whichever way the race went, one outcome event; with no worker, the
      // one that says the stop came first.
      const std::vector<DWORD> ids = EventIds();
      EXPECT_EQ(1u, ids.size());
      if (host::CallCount("CreateThread") == 0) {
        EXPECT_EQ(std::vector<DWORD>{kEventStoppedBeforeWriting}, ids);
      }
      EXPECT_EQ(0, host::OpenEventCount());
      EXPECT_EQ(0, host::BadHandleUses());
    }
  }

  // And against the stopped report of a worker that could not be created:
  // whichever stopped report comes first is the only one, stop-pending goes
  // out only before it, and the dispatcher may return on the failure's
  // report before it hands over the stop.
  const std::set<std::vector<std::string>> tails = {
      {"STOPPED controls 13 exit 8 checkpoint 0 hint 0"},
      {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000", "STOPPED controls 13 exit 8 checkpoint 0 hint 0"},
      {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000", "STOPPED controls 13 exit 0 checkpoint 0 hint 0"}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "worker not created, round " << round);
    FreshRegistry();
    host::FailCall("CreateThread", 1, false, ERROR_NOT_ENOUGH_MEMORY);
    host::SetCallHook([](const char* call, int) {
      if (Is(call, "CreateThread")) {
        EXPECT_EQ(NO_ERROR, host::PostControl(SERVICE_CONTROL_STOP));
      }
    });
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
    std::vector<std::string> reports = Reports();
    ASSERT_GE(reports.size(), kStartReports.size());
    EXPECT_EQ(kStartReports, Head(reports, kStartReports.size()));
    std::vector<std::string> tail(reports.begin() + kStartReports.size(), reports.end());
    EXPECT_EQ(1u, tails.count(tail)) << ::testing::PrintToString(tail);
    // The failure's event is the start's one: no 107 beside it.
    EXPECT_EQ(std::vector<DWORD>{kEventStoppedItself}, EventIds());
    EXPECT_EQ(0, host::OpenEventCount());
    EXPECT_EQ(0, host::BadHandleUses());
    host::ClearFaults();
  }
}

// A control handled on a thread of its own (as under Wine) while the stop is
// on its way: it is answered with STOP_PENDING, and SERVICE_STOPPED goes out
// only once its handler has returned and its answer has been sent, with
// every line in the log; a stop handled there is waited for the same way.
// Each handler is held just before it returns, until ServiceMain waits for
// it (its first Sleep) or, for the bound, until the process has ended: then
// the stop gives up at kHandlerWaitMs by the tick count. Its answer, sent by
// its thread once it has returned, is held until ServiceMain sleeps again:
// without the stop's pause for it, SERVICE_STOPPED would come first.
TEST_F(ServiceTest, SERVICE_STOPPEDWaitsForHandlersStillRunning) {
  struct Case {
    const char* what;
    DWORD control;  // delivered on its own thread once stop-pending was reported; a stop: instead of the stop
    bool release;
    std::vector<std::string> lines;    // the control's, after the stop's
    std::vector<std::string> reports;  // the control's, between stop-pending and stopped
  };
  const Case cases[] = {
      {"an interrogate during the stop",
       SERVICE_CONTROL_INTERROGATE,
       true,
       {"Chpoint ServiceCtrlHandler 0x4", "", "Chpoint SERVICE_CONTROL_INTERROGATE !!!"},
       {"STOP_PENDING controls 13 exit 0 checkpoint 0 hint 0"}},
      {"the stop itself", SERVICE_CONTROL_STOP, true, {}, {}},
      {"an interrogate that never returns",
       SERVICE_CONTROL_INTERROGATE,
       false,
       {"Chpoint ServiceCtrlHandler 0x4", "", "Chpoint SERVICE_CONTROL_INTERROGATE !!!"},
       {"STOP_PENDING controls 13 exit 0 checkpoint 0 hint 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    callsMayFollowStopped_ = !c.release;
    Flag delivered, held, waited;
    std::atomic<int> sleeps{0};
    std::atomic<bool> stoppedAttempted{false};
    Threads threads;
    std::vector<std::string> linesAtStopped;
    int returnedAtStopped = -1;
    ULONGLONG heldTick = 0, stoppedTick = 0;
    std::thread::id heldThread;
    host::SetCallHook([&](const char* call, int) {
      threads.Note(call);
      if (Is(call, "SetServiceStatus")) {
        if (delivered() && threads.OnServiceMain()) {
          stoppedAttempted = true;
          host::NotifyChanged();
        }
        linesAtStopped = Checkpoints();
        returnedAtStopped = host::OwnThreadControlsReturned();
        stoppedTick = GetTickCount64();
        return;
      }
      if (Is(call, "Sleep") && held() && !OnThread(heldThread)) {
        ++sleeps;
        waited.Set();
        return;
      }
      // The answer, once the handler has returned: held until ServiceMain
      // sleeps again or reports stopped, so that the answer comes first
      // only if the stop pauses for it.
      if (Is(call, "AnswerSending") && c.release) {
        const int before = sleeps.load();
        host::WaitUntil([&] { return sleeps.load() > before || stoppedAttempted.load(); }, kWaitMs);
        return;
      }
      // ServiceMain, woken by the stop, goes on only once the handler is
      // held, so that the handler is still running when the stop closes.
      if (threads.OnServiceMain() && delivered() && !held() && Is(call, "AcquireSRWLockExclusive") &&
          Made("STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000")) {
        host::WaitUntil([&] { return held(); }, kWaitMs);
        return;
      }
      // The handler on its own thread, leaving: its last platform call is
      // letting the run's lock go after its report.
      if (!delivered() || held() || !Is(call, "ReleaseSRWLockExclusive") || threads.OnDispatcher() ||
          threads.OnServiceMain())
        return;
      std::vector<std::string> lines = Checkpoints();
      if (c.control != SERVICE_CONTROL_STOP && CountLine(lines, "Chpoint SERVICE_CONTROL_INTERROGATE !!!") == 0) return;
      if (c.control != SERVICE_CONTROL_STOP && !LastReportIs(c.reports.back())) return;
      if (c.control == SERVICE_CONTROL_STOP && !LastReportIs("STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000"))
        return;
      heldThread = std::this_thread::get_id();
      heldTick = GetTickCount64();
      held.Set();
      host::WaitUntil([&] { return (c.release && waited()) || host::ProcessEnded(); }, INFINITE);
    });
    StartRunning();
    delivered.Set();
    if (c.control == SERVICE_CONTROL_STOP) {
      ASSERT_EQ(NO_ERROR, host::DeliverOnOwnThread(SERVICE_CONTROL_STOP));
    } else {
      ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
      // Once stop-pending is reported nothing more is let through; this one
      // passed the checks while the service still ran, and reaches the
      // handler only now.
      ASSERT_EQ(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, host::DeliverOnOwnThread(c.control));
      ASSERT_TRUE(host::DeliverOnItsWayOnOwnThread(c.control));
    }
    EXPECT_EQ(0, WaitForExit());
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    host::SetCallHook(nullptr);
    ASSERT_TRUE(held()) << "the handler was never held";

    std::vector<std::string> reports =
        Concat(Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000"}), c.reports);
    reports.push_back("STOPPED controls 13 exit 0 checkpoint 0 hint 0");
    EXPECT_EQ(reports, Reports());
    EXPECT_EQ(Concat(kStartLines, Concat(kStopLines, Concat(c.lines, {"Chpoint Kill Service !!!"}))),
              Without(LinesAtExit(), "Chpoint Find RegKey"));
    EXPECT_EQ(LinesAtExit(), linesAtStopped) << "a line written after SERVICE_STOPPED";
    if (c.release) {
      EXPECT_EQ(1, returnedAtStopped) << "SERVICE_STOPPED before the handler returned and answered";
      EXPECT_EQ(0, host::ControlsCutOff());
    } else {
      EXPECT_EQ(0, returnedAtStopped);
      // Only the stop's waits move the clock: the job is done by then.
      EXPECT_GE(stoppedTick - heldTick, kHandlerWaitMs);
      EXPECT_LE(stoppedTick - heldTick, kHandlerWaitMs + 3 * 16u) << "the bound was not kept by the tick count";
    }
  }
}

// SERVICE_STOPPED is sent once only, accepted or not: the first such call
// closes the status handle's connection, and nothing says a refused one
// leaves it open. So a refused stopped report is not retried; the line of
// the KillService it leads to is written (unless the stop wrote one), and
// then the process ends itself with the report's exit code, since nothing
// would ever release the dispatcher.
TEST_F(ServiceTest, ARefusedStoppedReportIsNeverSentAgain) {
  struct Case {
    const char* what;
    const char* failing;  // a creation that fails first, or null
    bool stop;            // a stop control once running
    std::vector<int> refused;  // the reports refused, counted from the first
    int exitCode;              // the process's
    std::vector<std::string> reports;
    std::vector<std::string> lines;  // "Find RegKey" taken out
  };
  const std::vector<std::string> sm = {"Chpoint ServiceMain 1", "Chpoint ServiceMain 2", "Chpoint ServiceMain 3",
                                       "Chpoint ServiceMain 4", "Chpoint ServiceMain 5"};
  const std::vector<std::string> stopped = Concat(kStartLines, kStopLines);
  const Case cases[] = {
      {"the stop's stopped report", nullptr, true, {5}, 0,
       Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000", "STOPPED controls 13 exit 0 checkpoint 0 hint 0 refused"}),
       Concat(stopped, {"Chpoint Kill Service !!!"})},
      {"the stop-pending and the stopped report", nullptr, true, {4, 5}, 0,
       Concat(kStartReports, {"STOP_PENDING controls 13 exit 0 checkpoint 1 hint 3000 refused", "STOPPED controls 13 exit 0 checkpoint 0 hint 0 refused"}),
       Concat(stopped, {"Chpoint Kill Service !!!", "Chpoint Kill Service !!!"})},
      {"the failure report of a stop event not created", "CreateEventA", false, {2}, ERROR_NOT_ENOUGH_MEMORY,
       {"START_PENDING controls 8 exit 0 checkpoint 1 hint 3000", "STOPPED controls 13 exit 8 checkpoint 0 hint 0 refused"}, Concat(Head(sm, 3), {"Chpoint Kill Service !!!"})},
      {"the failure report of a worker not created", "CreateThread", false, {4}, ERROR_NOT_ENOUGH_MEMORY,
       Concat(kStartReports, {"STOPPED controls 13 exit 8 checkpoint 0 hint 0 refused"}),
       Concat(sm, {"Chpoint Start Thread fail", "Chpoint Kill Service !!!"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRegistry();
    if (c.failing) host::FailCall(c.failing, 1, false, ERROR_NOT_ENOUGH_MEMORY);
    for (int nth : c.refused) host::FailCall("SetServiceStatus", nth, false, ERROR_INVALID_DATA);
    StartProcess();
    if (c.stop) {
      WaitForStartUp();
      ASSERT_EQ(NO_ERROR, host::SendControl(SERVICE_CONTROL_STOP, kWaitMs));
    }
    // The service control manager still takes it for running: the process
    // ends itself, with the exit code the report carried.
    EXPECT_EQ(c.exitCode, WaitForExit());
    EXPECT_TRUE(host::ExitProcessCode(nullptr));
    EXPECT_EQ(c.reports, Reports());
    EXPECT_EQ(c.lines, Without(LinesAtExit(), "Chpoint Find RegKey"));
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    EXPECT_EQ(0, host::OpenEventCount());
    EXPECT_EQ(0, host::BadHandleUses());
    host::ClearFaults();
  }
}

}  // namespace
