/*
 * Exercises loading, naming, looking up and freeing modules through the Windows calls while the
 * library underneath is a Linux shared object. The fixture puts a copy into the System32 folder of
 * the test machine, so that plain names resolve there, and one test goes by the build path
 * instead. Handles are compared for equality to show that different spellings reach one loaded
 * module. Loads of the test library are paired with FreeLibrary, so no reference to it is left
 * over for a later test in the same process.
 */
#include "win32/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/base.h"
#include "win32/machine.h"
#include "win32/ordinals.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

using AnswerFunction = int (*)();
using AddressFunction = void* (*)();

class ModuleTest : public win32::testing::MachineTest {
 protected:
  // The order matters: copy_file creates no folders and, without options, throws when its target
  // exists, so the drives must be laid out first and the machine's folder must be fresh for each
  // test.
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();  // lays out the drives
    // The system folder of this machine holds a copy of the library under its Linux name.
    fs::copy_file(TOLM_TEST_MODULE_PATH, root() / "drive_c/Windows/System32/TestModule.so");
  }
  // The built library's path as Windows code sees it, with the ".dll" name Windows code uses.
  static std::u16string BuiltModuleDllPath() {
    std::u16string path = win32::ToWindowsPath(TOLM_TEST_MODULE_PATH);
    // Cuts three characters, the length of ".so", so "TestModule.so" becomes "TestModule.dll". A
    // built library with another ending would give a wrong name here.
    return path.substr(0, path.size() - 3) + u".dll";
  }
};

TEST_F(ModuleTest, LoadsTheLibraryByItsDllNameFromTheSystemFolder) {
  // The fixture places only TestModule.so, so this load succeeds only if the loader maps the
  // ".dll" ending to the Linux one.
  HMODULE module = LoadLibraryW(u"TestModule.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  // The step through void* converts between unrelated function pointer types without a compiler
  // warning about the cast. Nothing checks the signature, so AnswerFunction has to match the
  // export.
  auto answer = reinterpret_cast<AnswerFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "TestModuleAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Names without extension and in other case load the same module.
  HMODULE again = LoadLibraryExW(u"TESTMODULE", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  EXPECT_EQ(again, module);
  EXPECT_EQ(GetModuleHandleW(u"testmodule.dll"), module);
  char16_t name[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
  // The reported name is that of the file really loaded, with its ".so" ending and its case on
  // disk, not the name that was asked for.
  EXPECT_EQ(std::u16string(name, n), u"C:\\Windows\\System32\\TestModule.so");
  // Two loads took two references and GetModuleHandleW took none, so two calls free the module.
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, LoadsTheLibraryByFullWindowsPath) {
  HMODULE module =
      LoadLibraryExW(BuiltModuleDllPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << GetLastError();
  // A build path can be longer than MAX_PATH, and a truncated name would fail the comparison
  // below.
  char16_t name[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(module, name, MAX_PATH * 4);
  std::u16string text(name, n);
  EXPECT_EQ(text, win32::ToWindowsPath(TOLM_TEST_MODULE_PATH));
  // The folder of the module's name plus a library name loads again, as the delay-load search does.
  std::u16string sibling = text.substr(0, text.rfind(u'\\') + 1) + u"TestModule.dll";
  // The same handle must come back although the path says ".dll" and System32 holds another copy:
  // the folder in the path decides which library is meant.
  HMODULE again = LoadLibraryW(sibling.c_str());
  EXPECT_EQ(again, module);
  FreeLibrary(again);
  FreeLibrary(module);
}

TEST_F(ModuleTest, GetProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE module = LoadLibraryW(u"TestModule.dll");
  ASSERT_NE(module, nullptr);
  // dlsym on a library's handle also searches its dependencies and would find malloc there, so the
  // lookup has to reject symbols that come from another module.
  for (const char* missing : {"NoSuchExport", "malloc", "InternalFunction"}) {
    // Cleared in each round, so that the error of the round before cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, missing), nullptr) << missing;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << missing;
  }
  // A name pointer with a value below 0x10000 is an ordinal and must not be read as a string. The
  // module's table has no entry 1.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // A decorated name finds the plain export.
  EXPECT_EQ(GetProcAddress(module, "_TestModuleAnswer@0"),
            GetProcAddress(module, "TestModuleAnswer"));
  FreeLibrary(module);
}

TEST_F(ModuleTest, AnOrdinalFindsItsFunctionInTheModulesTable) {
  HMODULE module = LoadLibraryW(u"TestModule.dll");
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<AnswerFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(100))));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Ordinal 5 leads to a different function than 100: the result 7 instead of 42 shows that the
  // number selects the entry.
  auto internal = reinterpret_cast<AnswerFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(5))));
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal(), 7);
  // Numbers outside the table, and modules without one, give ERROR_PROC_NOT_FOUND.
  struct Case {
    HMODULE module;
    WORD ordinal;
  };
  // 6 lies just past the valid 5, and 0xFFFF is the largest ordinal a WORD can hold. A null module
  // counts as one without a table.
  for (Case c : {Case{module, 0}, Case{module, 6}, Case{module, 0xFFFF},
                 Case{GetModuleHandleW(u"kernel32.dll"), 100}, Case{nullptr, 100}}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(c.module, MAKEINTRESOURCEA(c.ordinal)), nullptr) << c.ordinal;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << c.ordinal;
  }
  // Unlike null, a handle that belongs to no module is an error of the handle, not of the lookup.
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), MAKEINTRESOURCEA(100)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  FreeLibrary(module);
}

TEST_F(ModuleTest, MissingAndBrokenLibrariesGiveWindowsErrors) {
  EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Norvane\\Missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryExW(u"TestModule.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);  // only the executable's folder was searched
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. The file is found, though its case differs, and then cannot be loaded, which gives
  // another error than a missing one.
  std::ofstream(root() / "drive_c/Windows/System32/Broken.so") << "not a library";
  EXPECT_EQ(LoadLibraryW(u"broken.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadLibraryExW(u"TestModule.dll", nullptr, 0x80000000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A known flag without support here is told apart from the unknown bit above, which is an
  // invalid parameter.
  EXPECT_EQ(LoadLibraryExW(u"TestModule.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetModuleHandleW(u"NotLoaded.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, MadeUpModuleHandlesAreRefused) {
  // The calls must compare the handle with the modules they know before using it: following 0x1234
  // as a pointer would crash the test.
  HMODULE bogus = reinterpret_cast<HMODULE>(0x1234);
  EXPECT_EQ(GetProcAddress(bogus, "TestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  char16_t name[16];
  EXPECT_EQ(GetModuleFileNameW(bogus, name, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, ModuleHandleFromAnAddressInsideTheModule) {
  HMODULE module = LoadLibraryW(u"TestModule.dll");
  ASSERT_NE(module, nullptr);
  auto internal = reinterpret_cast<AddressFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "TestModuleInternalAddress")));
  ASSERT_NE(internal, nullptr);
  HMODULE found = nullptr;
  // With the address flag the second parameter is an address inside the module, not a string,
  // hence the cast. The unchanged-refcount flag means that this handle needs no FreeLibrary.
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(internal()), &found));
  EXPECT_EQ(found, module);
  // Counting a reference keeps the module loaded past the first FreeLibrary.
  HMODULE counted = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(internal), &counted));
  EXPECT_EQ(counted, module);
  // The load and the counted handle hold two references. This call leaves one, so the module is
  // still found below, and the next FreeLibrary gives up the last.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"TestModule.dll"), module);
  EXPECT_TRUE(FreeLibrary(counted));

  // An address of the executable gives the executable's handle; one outside every module nothing.
  static int inExecutable = 0;
  HMODULE executable = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&inExecutable), &executable));
  EXPECT_EQ(executable, GetModuleHandleW(nullptr));
  // Memory from the heap lies in no module's image, unlike the static variable above.
  auto heap = std::make_unique<int>(0);
  // Starts as a non-null value, so the null seen afterwards proves that the failing call cleared
  // it.
  HMODULE none = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(heap.get()), &none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(GetModuleHandleExW(0x100, nullptr, &none));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleTest, ExecutableFileNameFollowsTheTwoCallProtocol) {
  char16_t full[1024];
  DWORD n = GetModuleFileNameW(nullptr, full, 1024);
  ASSERT_GT(n, 0u);
  std::u16string path(full, n);
  EXPECT_EQ(win32::ToPosixPath(path), fs::read_symlink("/proc/self/exe"));
  // Ties the test to the name of the test executable: renaming that target means changing this
  // string.
  EXPECT_EQ(path.substr(path.rfind(u'\\') + 1), u"win32_tests");

  // The call is told of 5 of the 6 elements, so it has room for 4 characters and the terminator.
  // It returns the size 5, not the length 4, and a path starting "C:\Users" would leave "C:\U".
  char16_t small[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), path.substr(0, 4));
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The size counts the terminator and the result does not: n + 1 elements hold the n characters.
  EXPECT_EQ(GetModuleFileNameW(nullptr, full, n + 1), n);  // exactly enough room
}

intptr_t RegisteredExport() { return 5; }

TEST_F(ModuleTest, SystemLibrariesAreBuiltIn) {
  HMODULE kernel32 = GetModuleHandleW(u"KERNEL32.DLL");
  ASSERT_NE(kernel32, nullptr);
  EXPECT_EQ(LoadLibraryW(u"kernel32"), kernel32);
  EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\kernel32.dll"), kernel32);
  EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Adds an export to a built-in library at run time. GetProcAddress then has to hand back this
  // very function, which the 5 confirms.
  win32::RegisterSystemExport(u"kernel32.dll", "TolmTestExport", &RegisteredExport);
  auto proc = GetProcAddress(kernel32, "TolmTestExport");
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc(), 5);
  char16_t name[MAX_PATH];
  DWORD n = GetModuleFileNameW(kernel32, name, MAX_PATH);
  EXPECT_EQ(std::u16string(name, n), u"C:\\Windows\\System32\\kernel32.dll");
  EXPECT_TRUE(FreeLibrary(kernel32));
  // A system library that is not built in fails like any other missing one.
  EXPECT_EQ(LoadLibraryW(u"dbghelp.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
