/*
 * Starts real background tasks through the tasks tool and reads them back by three routes: the
 * task table, the COM task service and the tool's own list command. StartTask launches a tool
 * process and waits until the table names the task's engine process. Connected and Running then
 * walk the COM objects from service to collection to task. Other tests put bad records into the
 * table's folder or inject failures into single calls. COM calls need an Apartment on the thread
 * first, and TearDown ends the tools and clears the injected failures.
 */
#include "win32/task_scheduler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/shell.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::testing::RunProgram;
using win32::testing::WaitFor;

// The tool is found relative to the running test: a test at /build/tests/x uses /build/bin/tasks.
// canonical resolves the /proc link to the real file first.
std::string ToolPath() {
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "tasks").string();
}

// Holds the thread in the multithreaded apartment for the test.
struct Apartment {
  Apartment() { hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~Apartment() {
    // Only a successful CoInitializeEx may be balanced. S_FALSE, for a thread already initialised,
    // counts as success and needs the call too.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

class TaskSchedulerTest : public win32::testing::MachineTest {
 protected:
  // S_OK takes an injected failure back, which would otherwise stay set for later tests in the
  // same process. The tools are ended and reaped before the base class tears down.
  void TearDown() override {
    for (const char* call : {"CreateInstance", "Connect", "GetRunningTasks", "get_Count",
                             "get_Item", "get_EnginePID", "get_Name"})
      win32::tasks::FailCallForTesting(call, S_OK);
    // A tool passes the end on to its task's program.
    for (pid_t pid : tools_) {
      ::kill(pid, SIGTERM);
      win32::testing::WaitChild(pid);
    }
    MachineTest::TearDown();
  }

  // `tasks run NAME sleep 1000` in the background; returns the task's engine process id once the
  // table lists it.
  pid_t StartTask(const std::string& name, bool hidden = false) {
    std::vector<std::string> args{ToolPath(), "run", name};
    if (hidden) args.push_back("--hidden");
    args.insert(args.end(), {"sleep", "1000"});
    tools_.push_back(win32::testing::SpawnChild("RunTool", args));
    pid_t engine = 0;
    // The tool registers its task some time after it is spawned, so the table is polled. If the
    // task never appears, the check fails and 0 is returned. Hidden tasks are found here as well,
    // since the table lists them.
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& task : win32::tasks::ListRunningTasks())
        if (task.name == name) engine = task.pid;
      return engine != 0;
    }));
    return engine;
  }

  // Returns a connected service that the caller must release, or null if it could not be created.
  // Four empty variants stand for the local machine and the current user.
  ITaskService* Connected() {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               &object),
              S_OK);
    auto* service = static_cast<ITaskService*>(object);
    if (service == nullptr) return nullptr;
    VARIANT empty;
    VariantInit(&empty);
    EXPECT_EQ(service->Connect(empty, empty, empty, empty), S_OK);
    return service;
  }

  // The names and engine processes of GetRunningTasks(flags), items 1..count.
  std::vector<std::pair<std::string, DWORD>> Running(LONG flags) {
    std::vector<std::pair<std::string, DWORD>> out;
    ITaskService* service = Connected();
    if (service == nullptr) return out;
    IRunningTaskCollection* tasks = nullptr;
    EXPECT_EQ(service->GetRunningTasks(flags, &tasks), S_OK);
    LONG count = 0;
    if (tasks != nullptr) {
      EXPECT_EQ(tasks->get_Count(&count), S_OK);
    }
    // The collection counts from 1, so the last valid index is the count itself.
    for (LONG i = 1; i <= count; ++i) {
      VARIANT index;
      VariantInit(&index);
      index.vt = VT_I4;
      index.lVal = i;
      IRunningTask* task = nullptr;
      EXPECT_EQ(tasks->get_Item(index, &task), S_OK);
      // The failed check above is already recorded. Skipping the item keeps the calls below off a
      // null pointer.
      if (task == nullptr) continue;
      BSTR name = nullptr;
      DWORD pid = 0;
      EXPECT_EQ(task->get_Name(&name), S_OK);
      EXPECT_EQ(task->get_EnginePID(&pid), S_OK);
      out.emplace_back(win32::Utf16ToUtf8(name), pid);
      SysFreeString(name);
      task->Release();
    }
    if (tasks != nullptr) tasks->Release();
    service->Release();
    return out;
  }

  // Process ids of the tools, not of the tasks' engines, in the order they were started. A test
  // that reaps one itself must erase it here, or TearDown would signal and wait for a process that
  // is gone.
  std::vector<pid_t> tools_;
};

TOLM_TEST_CHILD(RunTool) {
  // execv wants a null-terminated array of non-const pointers but does not change the strings,
  // which args keeps alive. On success it does not return, so 127 is the exit code for a tool that
  // could not be started.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

TEST_F(TaskSchedulerTest, RunningTasksAreListedInTheirOrderWithTheirEngineProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a task needs root";
  Apartment apartment;
  ASSERT_EQ(apartment.hr, S_OK);
  EXPECT_TRUE(Running(0).empty());
  pid_t first = StartTask("First");
  pid_t second = StartTask("Second");
  pid_t hidden = StartTask("Hidden one", true);
  pid_t third = StartTask("Third");
  using Row = std::pair<std::string, DWORD>;
  EXPECT_EQ(Running(0), (std::vector<Row>{{"First", static_cast<DWORD>(first)},
                                          {"Second", static_cast<DWORD>(second)},
                                          {"Third", static_cast<DWORD>(third)}}));
  EXPECT_EQ(Running(TASK_ENUM_HIDDEN).size(), 4u);
  // The hidden task keeps its place in starting order, third of four, and is not moved to the end.
  EXPECT_EQ(Running(TASK_ENUM_HIDDEN)[2], (Row{"Hidden one", static_cast<DWORD>(hidden)}));

  // The task ends with its program; the tool's exit code tells how.
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  // The signal goes to the engine process and not to the tool. The tool reports it in the shell's
  // manner: 128 + 15 = 143.
  EXPECT_EQ(win32::testing::WaitChild(tools_[1]), 128 + SIGTERM);
  tools_.erase(tools_.begin() + 1);
  EXPECT_EQ(Running(0).size(), 2u);

  auto listed = RunProgram(ToolPath(), {"list"});
  EXPECT_EQ(listed.exitCode, 0);
  // The list command shows hidden tasks too and marks them, unlike Running(0).
  EXPECT_EQ(listed.out, "First\t" + std::to_string(first) + "\tvisible\nHidden one\t" +
                            std::to_string(hidden) + "\thidden\nThird\t" + std::to_string(third) +
                            "\tvisible\n");
}

TEST_F(TaskSchedulerTest, ToolRunsTheProgramToItsEndAndPassesItsExitCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a task needs root";
  // The word after the script becomes $0 in sh, so the task lists the table while it is itself
  // running. The 7 then has to pass through the tool.
  auto run =
      RunProgram(ToolPath(), {"run", "Listing", "sh", "-c", "\"$0\" list; exit 7", ToolPath()});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_NE(run.out.find("Listing\t"), std::string::npos) << run.out;
  EXPECT_TRUE(win32::tasks::ListRunningTasks().empty());
  // A program that cannot be started gives 127, as in a shell, while wrong usage of the tool gives
  // 2.
  EXPECT_EQ(RunProgram(ToolPath(), {"run", "Missing", "/nonexistent/program"}).exitCode, 127);
  EXPECT_EQ(RunProgram(ToolPath(), {"run", "OnlyName"}).exitCode, 2);
  EXPECT_EQ(RunProgram(ToolPath(), {"frobnicate"}).exitCode, 2);
  EXPECT_EQ(RunProgram(ToolPath(), {"--help"}).exitCode, 0);
}

TEST_F(TaskSchedulerTest, RecordsOfEndedOrForeignProcessesAndDamagedRecordsAreNotListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the table is root's";
  ASSERT_TRUE(win32::tasks::AddRunningTask("Mine", ::getpid(), false));
  fs::path folder = root() / "tasks";
  // A record left by a tool that was killed names a process start that is not this process's.
  {
    // Each file is named after a process id. Init and the parent are running, so a live process
    // alone is not enough for their records to count. The name junk is no process id, and the text
    // in 2 cannot be parsed.
    std::ofstream(folder / "1") << "5 1 0 Init\n";
    std::ofstream(folder / std::to_string(::getppid())) << "6 1 0 Reused\n";
    std::ofstream(folder / "junk") << "1 1 0 Junk\n";
    std::ofstream(folder / "2") << "not a record";
  }
  // The link leads to the one good record under another process's id, and must not produce a
  // second entry.
  fs::create_symlink(folder / std::to_string(::getpid()), folder / "3");
  auto tasks = win32::tasks::ListRunningTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "Mine");
  EXPECT_EQ(tasks[0].pid, ::getpid());
  win32::tasks::RemoveRunningTask(::getpid());
  EXPECT_TRUE(win32::tasks::ListRunningTasks().empty());
  // A name must not be empty, and a line break in it would split the one-line record.
  EXPECT_FALSE(win32::tasks::AddRunningTask("", ::getpid(), false));
  EXPECT_FALSE(win32::tasks::AddRunningTask("a\nb", ::getpid(), false));
}

TEST_F(TaskSchedulerTest, ServiceRefusesUnconnectedUseOtherServersAndInjectedFailures) {
  Apartment apartment;
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             &object),
            S_OK);
  auto* service = static_cast<ITaskService*>(object);
  IRunningTaskCollection* tasks = nullptr;
  // Has to run before Connect, as the error belongs to a service not yet connected.
  EXPECT_EQ(service->GetRunningTasks(0, &tasks), SCHED_E_SERVICE_NOT_CONNECTED);
  VARIANT empty, server;
  VariantInit(&empty);
  VariantInit(&server);
  server.vt = VT_BSTR;
  server.bstrVal = SysAllocString(u"other");
  EXPECT_EQ(service->Connect(server, empty, empty, empty), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  VariantClear(&server);
  ASSERT_EQ(service->Connect(empty, empty, empty, empty), S_OK);
  ASSERT_EQ(service->GetRunningTasks(0, &tasks), S_OK);
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = 1;
  IRunningTask* task = nullptr;
  // Index 1 would be the first item, but no task is running, so even that is out of range.
  EXPECT_EQ(tasks->get_Item(index, &task), E_INVALIDARG);
  win32::tasks::FailCallForTesting("get_Count", E_ACCESSDENIED);
  LONG count = 0;
  // The collection was made before the failure was set, so injection also reaches objects that
  // already exist.
  EXPECT_EQ(tasks->get_Count(&count), E_ACCESSDENIED);
  tasks->Release();
  service->Release();
  win32::tasks::FailCallForTesting("CreateInstance", E_FAIL);
  EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             &object),
            E_FAIL);
  // The variable still held the released service from above. A failed creation must overwrite it
  // with null.
  EXPECT_EQ(object, nullptr);
}

}  // namespace
