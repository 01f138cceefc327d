// A service process on the stand-in service control manager, for tests:
// its main thread, what it reported and what it logged.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "startup_failures.h"
#include "test_support.h"

const DWORD kWaitMs = 10000;
extern const char kServiceTestAdapter[];

// Labelled, as "START_PENDING controls 8 exit 0 checkpoint 1 hint 3000" (with
// "specific N" after the exit code when the service-specific one is not 0),
// and " refused" when the stand-in refused it, " lost" when made after the
// process ended, " after stopped" when made after the run's accepted
// SERVICE_STOPPED.
std::string Describe(const host::StatusReport& report);
// Every report so far, described; each must be for an own-process service.
std::vector<std::string> Reports();
// The log's lines after the two header lines.
std::vector<std::string> Checkpoints();
int CountLine(const std::vector<std::string>& lines, const std::string& line);
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& line);
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// Looked at without waiting: ServiceMain has returned; a report with this
// state has been accepted.
bool ServiceMainReturned();
bool Accepted(DWORD state);

// Makes the start fail as the row says: the fault, and the hook that sets
// the log write's error. Takes the call hook; also, when given, runs first
// at every point, for a test's own holds and notes.
void InjectStartUpFailure(const StartUpFailure& failure, host::CallHook also = nullptr);

// The lines and reports of a normal start.
extern const std::vector<std::string> kStartLines;
extern const std::vector<std::string> kStartReports;

// Each test runs in a scratch directory with an adapter key in the registry.
// On tear-down every thread must have ended and no handle been misused.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The process's main thread, as the service control manager starts it.
  // When main returns, the log and the clock are taken as the process leaves
  // them, and then the layer is told that the process has ended.
  void StartProcess();
  // Waits for the process to end and gives main's result, or the code it
  // gave ExitProcess; a process that never ends fails the test instead of
  // hanging it.
  int WaitForExit();
  // Waits until start-up is over: ServiceMain waits on its stop event (so
  // "ServiceMain 6" is written) and the worker has ended (so its job and its
  // line are done). Fails the test on time-out.
  void WaitForStartUp();
  void StartRunning();
  // Starts the process and waits until main has returned 0, ServiceMain has
  // returned and every thread of the layer has ended (a control may still be
  // on its way after the dispatcher returned); then removes the call hook.
  // Call it inside ASSERT_NO_FATAL_FAILURE.
  void RunToTheEnd();
  // Runs the service the way the service control manager would: start, wait
  // for start-up to be over, interrogate, stop, each only while the process
  // still runs. Whatever the fault, every step is bounded; a dispatcher that
  // is never released is ended from outside, as a process would be killed.
  // Ends once ServiceMain has returned and every thread has ended. With
  // callsInOrder the calls of a run come in one order every time (the
  // worker makes its first registry call only once ServiceMain waits for its
  // stop or has given up; the controls go only once the worker has ended),
  // so that "call n" is the same call in every run; that takes the call
  // hook, which is removed afterwards.
  void RunAsTheScmWould(bool callsInOrder);
  // Puts the layer back as a new process finds it, with the adapter key in
  // place: for a test that runs the service more than once.
  void FreshRegistry();

  // The log's checkpoint lines as the ended process left them.
  std::vector<std::string> LinesAtExit();
  // The tick count when the process started and when it ended.
  ULONGLONG startTick_ = 0;
  ULONGLONG exitTick_ = 0;

  // Set by a test whose job is cut off at the stop's bound: that thread
  // goes on until the process ends.
  bool callsMayFollowStopped_ = false;
  ScratchDir scratch_;
  bool started_ = false;
  int exitCode_ = -1;
  std::vector<std::string> exitLines_;
};

// The thread a test's hook runs on, compared with one it noted before.
bool OnThread(const std::thread::id& id);
