// A service process on the stand-in service control manager, for tests:
// its main thread, what it reported and what it logged.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "test_support.h"

const DWORD kWaitMs = 10000;
extern const char kServiceTestAdapter[];

// "state accepted exit specific checkpoint hint", and " refused" when the
// stand-in refused it, " lost" when made after the process ended, " after
// stopped" when made after the run's accepted SERVICE_STOPPED.
std::string Describe(const host::StatusReport& report);
// Every report so far, described; each must be for an own-process service.
std::vector<std::string> Reports();
// The log's lines after the two header lines.
std::vector<std::string> Checkpoints();
int CountLine(const std::vector<std::string>& lines, const std::string& line);
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& line);
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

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
  // Waits for the process to end and gives main's result; a process that
  // never ends fails the test instead of hanging it.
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
  // Puts the layer back as a new process finds it, with the adapter key in
  // place: for a test that runs the service more than once.
  void FreshRegistry();

  // The log's checkpoint lines as the ended process left them.
  std::vector<std::string> LinesAtExit();
  // The tick count when the process started and when it ended.
  ULONGLONG startTick_ = 0;
  ULONGLONG exitTick_ = 0;

  ScratchDir scratch_;
  bool started_ = false;
  int exitCode_ = -1;
  std::vector<std::string> exitLines_;
};

// The thread a test's hook runs on, compared with one it noted before.
bool OnThread(const std::thread::id& id);
