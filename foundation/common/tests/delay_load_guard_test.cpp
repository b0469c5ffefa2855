// Guarded binding: DelayLoadLibrary's result codes and record, the family it leaves behind, the
// lock it holds, and bindings that fail outside it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delay_load_fixture.h"
#include "test_imports.h"

// A table that does not carry the attribute of the tables the macros declare.
namespace broken {
inline constinit DelayLoadDescriptor kLibrary{0, "DelayTestAlpha.dll", false};
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestAlpha_DelayLoadInitialize);
}  // namespace broken

namespace longname {
#define DELAY_TEST_TEN "0123456789"
#define DELAY_TEST_HUNDRED                                                                  \
  DELAY_TEST_TEN DELAY_TEST_TEN DELAY_TEST_TEN DELAY_TEST_TEN DELAY_TEST_TEN DELAY_TEST_TEN \
      DELAY_TEST_TEN DELAY_TEST_TEN DELAY_TEST_TEN DELAY_TEST_TEN
// Eleven hundreds and ".dll" make 1104 characters, more than the record's library field can hold.
NORV_DELAY_LOAD_LIBRARY(kLibrary,
                        DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED
                            DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED
                                DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED DELAY_TEST_HUNDRED
                                    DELAY_TEST_HUNDRED ".dll",
                        DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestLong_DelayLoadInitialize);
}  // namespace longname

namespace {

using namespace delay_load_testing;

constexpr char16_t kSystemFolder[] = u"C:\\Windows\\System32";

bool AllZero(const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

using DelayLoadGuardTest = DelayLoadTest;

TEST_F(DelayLoadGuardTest, GarbageInTheRecordComesBackZeroedAfterSuccess) {
  Place("DelayTestBravo", kSystemFolder);
  DelayLoadErrorInfo error;
  // The record is filled with a non-zero pattern so that a byte the call leaves untouched shows up
  // in the check.
  std::memset(&error, 0xEE, sizeof(error));

  EXPECT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, &error), 0);

  EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(&error), sizeof(error)));
}

TEST_F(DelayLoadGuardTest, MissingLibraryGivesCodeOneWithItsNameAndLoadsNothing) {
  DelayLoadErrorInfo error;
  std::memset(&error, 0xEE, sizeof(error));

  EXPECT_EQ(DelayLoadLibrary(100, missing::DelayTestMissing_DelayLoadInitialize, &error), 1);

  EXPECT_EQ(error.code, 1u);
  EXPECT_STREQ(error.library, "DelayTestMissing.dll");
  // The sizeof of the literal includes its terminator, 21 bytes here, so the check starts just
  // after the name's null and shows that the rest of the field was cleared too.
  EXPECT_TRUE(AllZero(error.library + sizeof("DelayTestMissing.dll"),
                      sizeof(error.library) - sizeof("DelayTestMissing.dll")));
  EXPECT_TRUE(AllZero(error.procedure, sizeof(error.procedure)));
  EXPECT_EQ(missing::kLibrary.module.load(), nullptr);
  // The executable's folder and the system folder were tried, in that order.
  auto loads = calls_.Loads();
  // Two loads and no more: with nothing mapped for this library, only the two folders are tried.
  // The first path depends on where the test executable lies, so just the second is compared.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1], u"C:\\Windows\\System32\\DelayTestMissing.dll");
}

TEST_F(DelayLoadGuardTest, MissingLibraryWithoutRecordGivesCodeOneOnly) {
  EXPECT_EQ(DelayLoadLibrary(100, missing::DelayTestMissing_DelayLoadInitialize, nullptr), 1);
}

TEST_F(DelayLoadGuardTest, MissingExportGivesCodeTwoWithBothNamesAndLibraryStaysBound) {
  Place("DelayTestBravo", kSystemFolder);
  DelayLoadErrorInfo error{};

  // The import itself serves as the initialisation function: calling it finds the library and then
  // fails on the export, which gives 2 and not 1.
  EXPECT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_NotExported, &error), 2);

  EXPECT_EQ(error.code, 2u);
  EXPECT_STREQ(error.library, "DelayTestBravo.dll");
  EXPECT_STREQ(error.procedure, "DelayTestBravo_NotExported");
  // The count is taken after the failure; binding another export must then use the module already
  // held and leave the count unchanged.
  size_t loads = calls_.Loads().size();
  EXPECT_NE(bravo::kLibrary.module.load(), nullptr);
  EXPECT_NE(bravo::DelayTestBravo_Where(), nullptr);
  EXPECT_EQ(calls_.Loads().size(), loads);  // no second search
}

TEST_F(DelayLoadGuardTest, ExportByOrdinalThatCannotBeFoundGivesCodeTwoWithoutProcedureName) {
  Place("DelayTestBravo", kSystemFolder);
  DelayLoadErrorInfo error{};

  EXPECT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_Ordinal3, &error), 2);

  EXPECT_STREQ(error.library, "DelayTestBravo.dll");
  // An import by ordinal has no name to report, so the procedure field stays empty while the
  // library is still named.
  EXPECT_STREQ(error.procedure, "");
}

TEST_F(DelayLoadGuardTest, TableWithoutTheRelativeAttributeGivesCodeThreeAndLoadsNothing) {
  DelayLoadErrorInfo error{};

  EXPECT_EQ(DelayLoadLibrary(100, broken::DelayTestAlpha_DelayLoadInitialize, &error), 3);

  EXPECT_EQ(error.code, 3u);
  EXPECT_STREQ(error.library, "DelayTestAlpha.dll");
  EXPECT_STREQ(error.procedure, "");
  // The table is refused before any search, although DelayTestAlpha itself can be found beside the
  // executable.
  EXPECT_TRUE(calls_.Loads().empty());
}

TEST_F(DelayLoadGuardTest, NullInitialisationFunctionGivesCodeThree) {
  DelayLoadErrorInfo error;
  std::memset(&error, 0xEE, sizeof(error));

  EXPECT_EQ(DelayLoadLibrary(100, nullptr, &error), 3);

  EXPECT_EQ(error.code, 3u);
  // With no function to call, no table is reached, so there is no library name to report.
  EXPECT_STREQ(error.library, "");
}

TEST_F(DelayLoadGuardTest, LongLibraryNameIsCutTo1023Characters) {
  DelayLoadErrorInfo error;
  std::memset(&error, 0xEE, sizeof(error));

  EXPECT_EQ(DelayLoadLibrary(100, longname::DelayTestLong_DelayLoadInitialize, &error), 1);

  // The 1104-character name loses its last 81 characters, the ".dll" among them. strlen also
  // proves that the cut name is terminated, and the next line that it is a plain prefix.
  EXPECT_EQ(std::strlen(error.library), 1023u);
  EXPECT_EQ(std::strncmp(error.library, longname::kLibrary.libraryName, 1023), 0);
}

TEST_F(DelayLoadGuardTest, RepeatedCallForBoundLibrarySearchesNoMore) {
  Place("DelayTestBravo", kSystemFolder);
  ASSERT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);
  size_t loads = calls_.Loads().size();
  size_t opens = calls_.KeyOpens().size();

  EXPECT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);
  // Another family makes no difference here: the import is already bound, so the call neither
  // searches nor reads the registry again.
  EXPECT_EQ(DelayLoadLibrary(1400, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);

  EXPECT_EQ(calls_.Loads().size(), loads);
  EXPECT_EQ(calls_.KeyOpens().size(), opens);
}

TEST_F(DelayLoadGuardTest, FailedBindingOutsideTheGuardRaisesAndTheNextCallSearchesAgain) {
  try {
    // Called directly, the import has no guard around it to turn the failure into a result code,
    // so the exception reaches the test.
    bravo::DelayTestBravo_Where();
    FAIL() << "bound a library that is nowhere";
  } catch (const DelayLoadException& failure) {
    EXPECT_EQ(failure.code(), DELAY_LOAD_EXCEPTION_MOD_NOT_FOUND);
    EXPECT_STREQ(failure.info().libraryName, "DelayTestBravo.dll");
    EXPECT_STREQ(failure.info().procedureName, "DelayTestBravo_Where");
    EXPECT_EQ(failure.info().lastError, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(failure.info().size, 36u);
  }
  // The failure is not remembered: once the file is in place, the same import searches again and
  // binds.
  fs::path system = Place("DelayTestBravo", kSystemFolder);

  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), system));
}

TEST_F(DelayLoadGuardTest, MissingExportOutsideTheGuardRaisesWithTheModule) {
  Place("DelayTestBravo", kSystemFolder);
  try {
    bravo::DelayTestBravo_NotExported();
    FAIL() << "bound an export that does not exist";
  } catch (const DelayLoadException& failure) {
    EXPECT_EQ(failure.code(), DELAY_LOAD_EXCEPTION_PROC_NOT_FOUND);
    // The library was found and only the export is absent, so the exception carries a module.
    EXPECT_NE(failure.info().module, nullptr);
    EXPECT_EQ(failure.info().lastError, static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
}

// After DelayLoadLibrary with 1400, an import of another library first called later is searched
// under 1400 too.
TEST_F(DelayLoadGuardTest, FamilyOfTheLatestCallStaysForLaterBindings) {
  fs::path copy1400 = Place("DelayTestDeps", u"C:\\Program Files\\Norvane\\F1400");
  Place("DelayTestDeps", u"C:\\Program Files\\Norvane\\F100");
  Map(1400, u"DelayTestDeps.dll", REG_SZ, u"C:\\Program Files\\Norvane\\F1400\\DelayTestDeps.dll");
  Map(100, u"DelayTestDeps.dll", REG_SZ, u"C:\\Program Files\\Norvane\\F100\\DelayTestDeps.dll");
  // DelayTestAlpha is found beside the executable and needs no copy. The call is made only to
  // leave family 1400 behind.
  ASSERT_EQ(DelayLoadLibrary(1400, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr), 0);

  EXPECT_TRUE(SameFile(deps::DelayTestDeps_Where(), copy1400));
  DelayLoadDependencyInfo block{};
  // The library received one offer, made when it was bound, and that offer carries the family left
  // by the earlier call.
  EXPECT_EQ(deps::DelayTestDeps_Blocks(&block), 1);
  EXPECT_EQ(block.family, 1400);
}

// Two threads bind different libraries with families 100 and 1400: the calls run one after the
// other, and the family left behind is that of the call that ran last.
TEST_F(DelayLoadGuardTest, CallsOnTwoThreadsRunOneAfterTheOther) {
  // DelayTestBravo is mapped only for family 1400, the one its thread uses, and DelayTestDeps for
  // both, so that its binding at the end can reveal which family was left.
  Map(1400, u"DelayTestBravo.dll", REG_SZ,
      u"C:\\Program Files\\Norvane\\F1400\\DelayTestBravo.dll");
  Place("DelayTestBravo", u"C:\\Program Files\\Norvane\\F1400");
  fs::path deps100 = Place("DelayTestDeps", u"C:\\Program Files\\Norvane\\F100");
  fs::path deps1400 = Place("DelayTestDeps", u"C:\\Program Files\\Norvane\\F1400");
  Map(100, u"DelayTestDeps.dll", REG_SZ, u"C:\\Program Files\\Norvane\\F100\\DelayTestDeps.dll");
  Map(1400, u"DelayTestDeps.dll", REG_SZ, u"C:\\Program Files\\Norvane\\F1400\\DelayTestDeps.dll");
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::mutex orderMutex;
  std::vector<int> order;  // families, in the order their loads ran
  calls_.SetDuringLoad([&](const std::u16string& file) {
    int now = ++inside;
    if (now > mostInside) mostInside = now;
    // The pause holds each load open long enough for the other thread to get in if the calls were
    // not kept apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard lock(orderMutex);
      // Only the second thread loads DelayTestBravo, so the file name tells which call, and so
      // which family, a load belongs to.
      order.push_back(file.find(u"Bravo") != std::u16string::npos ? 1400 : 100);
    }
    --inside;
  });
  // Both threads wait here for each other, so that the two calls start as close together as
  // possible.
  std::latch start(2);
  int results[2] = {-1, -1};
  std::thread first([&] {
    start.arrive_and_wait();
    results[0] = DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr);
  });
  std::thread second([&] {
    start.arrive_and_wait();
    results[1] = DelayLoadLibrary(1400, bravo::DelayTestBravo_DelayLoadInitialize, nullptr);
  });
  first.join();
  second.join();
  // The hook refers to locals of this test and must go before they do. Removing it now also keeps
  // the binding of DelayTestDeps below out of the recorded order.
  calls_.SetDuringLoad(nullptr);

  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(mostInside.load(), 1);
  ASSERT_FALSE(order.empty());
  // The calls did not interleave: all loads of one call come before those of the other.
  int switches = 0;
  // Each change of family between neighbours counts one. The order 100, 1400, 1400 gives 1, while
  // an interleaved 100, 1400, 100 gives 2.
  for (size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1];
  EXPECT_EQ(switches, 1);
  // The last load belongs to the call that ran last, whose family decides which copy of
  // DelayTestDeps is bound. That library is first used on the next line, outside any guarded call.
  const fs::path& expected = order.back() == 1400 ? deps1400 : deps100;
  EXPECT_TRUE(SameFile(deps::DelayTestDeps_Where(), expected));
}

TEST_F(DelayLoadGuardTest, OtherExceptionsPassThroughAndReleaseTheLock) {
  auto throwing = [] { throw std::runtime_error("start-up failed"); };
  static void (*const init)() = +throwing;

  // Only binding failures become result codes; an exception of another type from the
  // initialisation function reaches the caller unchanged.
  EXPECT_THROW(DelayLoadLibrary(100, init, nullptr), std::runtime_error);

  // The second call needs a thread of its own: the lock can be entered again by its holder, so a
  // lock left held would go unnoticed on this one.
  auto other = std::async(std::launch::async, [] {
    return DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr);
  });
  // The time limit turns a lock that was never released into a failed check at this line.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
}

// The lock may be entered again by its thread; the inner call ends the call state, so what the
// outer one binds afterwards is recorded without an initialisation function.
void OuterInitialisation() {
  // This inner call completes before DelayTestAlpha is bound, so the next line runs with the call
  // state already ended, though still inside the outer call.
  EXPECT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);
  alpha::DelayTestAlpha_DelayLoadInitialize();
}

TEST_F(DelayLoadGuardTest, NestedCallOnTheSameThreadEndsTheCallState) {
  Place("DelayTestBravo", kSystemFolder);

  ASSERT_EQ(DelayLoadLibrary(100, OuterInitialisation, nullptr), 0);

  // Nothing was recorded under the outer function, so unloading by it finds no library and gives
  // 2.
  EXPECT_EQ(DelayUnloadLibrary(OuterInitialisation), 2);
  // The binding is on record under its own function, but its table is declared as not supporting
  // unload, which gives 1.
  EXPECT_EQ(DelayUnloadLibrary(bravo::DelayTestBravo_DelayLoadInitialize), 1);
  // DelayTestAlpha was recorded without an initialisation function, so it is named by the address
  // its import holds after binding.
  EXPECT_EQ(DelayUnloadLibrary(reinterpret_cast<const void*>(
                alpha::DelayTestAlpha_DelayLoadInitialize_DelayImport.address.load())),
            0);
}

}  // namespace
