// Stream-style statements: what each insertion writes, the prefix, the tracer, and that a
// statement at a disabled level builds nothing.
#include "norv/logging/log_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "log_test_support.h"
#include "norv/logging/log.h"

// Counts the allocations of this test program, to show that a disabled statement makes none.
static std::atomic<long> g_allocations{0};
// While above zero, that many allocations fail with std::bad_alloc.
static thread_local int t_failNextAllocations = 0;
// The count goes up before the failure check, so a refused allocation is counted too. The failure
// counter drops before the throw, so a value of 1 refuses exactly one allocation on this thread
// and the next one succeeds.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_failNextAllocations > 0) {
    --t_failNextAllocations;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Counts like the throwing form, but neither consults nor uses up t_failNextAllocations.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace norv_test {
// Stands outside the unnamed namespace, so that the function names in the log read
// norv_test::Widget::Run and norv_test::Widget::Traced.
struct Widget {
  void Run() { NORV_LOG_INFO << u"running"; }
  void Traced(bool fail) {
    NORV_LOG_TRACE_FUNCTION();
    if (fail) throw std::runtime_error("fail");
  }
};
}  // namespace norv_test

namespace logging_test {
namespace {

using norv::logging::LogMessage;

class LogMessageTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    NorvTolmLog_OpenW(u"P", u"Statements", 6, NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  }
  // The messages written so far, without banners.
  std::vector<std::u16string> Written() {
    // Closes the process-wide log before reading its file, so a test calls this last, after its
    // statements.
    NorvTolmLog_Close();
    std::vector<std::u16string> messages;
    for (auto& m : ReadMessages(LogPath(u"P", u"Statements")))
      if (m.find(u"***  LOG") != 0) messages.push_back(m);
    return messages;
  }
};

TEST_F(LogMessageTest, InsertionsWriteTheirValues) {
  const char16_t* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  // The length 12 is 6 + 1 + 5 characters. Without it the constructor would stop at the NUL; the
  // expected line shows that the log itself ends the text there.
  std::u16string withNul(u"before\0after", 12);
  LogMessage(4, u"F") << u"wide " << std::u16string(u"object ") << "narrow \xC3\xA9 " << 42 << u' '
                      << -7 << u' ' << 3000000000u << u' ' << true << u' ' << false;
  LogMessage(4, u"F") << nullWide << u' ' << nullNarrow;
  // \xFF is not valid UTF-8, and the whole insertion holding it is dropped, "bad " included. The
  // spaces of its neighbours remain, hence the two in "ok  end".
  LogMessage(4, u"F") << "ok "
                      << "bad \xFF"
                      << " end";
  LogMessage(4, u"F") << std::vector<std::u16string>{u"a", u"b"} << u" "
                      << std::vector<std::u16string>{};
  // Inserted text is not treated as a format, so the percent signs must come out unchanged.
  LogMessage(4, u"F") << u"%s %d %n " << std::u16string(u"100%");
  LogMessage(4, u"F") << withNul;
  // The base persists between insertions, as on a standard stream: 255 gives ff, and 255 again
  // only after std::dec.
  LogMessage(4, u"F") << std::hex << 255 << u' ' << std::dec << 255;
  // A prefix brings its ": " even when nothing follows, while an empty or null prefix brings no
  // separator.
  LogMessage(4, u"Prefix only");
  LogMessage(4, u"") << u"no prefix";
  LogMessage(4, nullptr) << u"null prefix";
  EXPECT_EQ(Written(), (std::vector<std::u16string>{
                           u"F: wide object narrow \u00e9 42 -7 3000000000 true false",
                           u"F: null null",
                           u"F: ok  end",
                           u"F: vector(2) -> [a, b] vector(0) -> []",
                           u"F: %s %d %n 100%",
                           u"F: before",
                           u"F: ff 255",
                           u"Prefix only: ",
                           u"no prefix",
                           u"null prefix",
                       }));
}

TEST_F(LogMessageTest, InsertionThatThrowsWritesTheExceptionMarkerAndTheStatementGoesOn) {
  {
    LogMessage message(4, u"F");
    // Set after the message is constructed, so that the first insertion meets the failure. "lost"
    // becomes the marker, the counter is back at 0, and " then kept" is written normally. The
    // inner block ends the message before Written() reads the file.
    t_failNextAllocations = 1;  // the stream itself
    message << u"lost" << u" then kept";
  }
  EXPECT_EQ(Written(),
            std::vector<std::u16string>{u"F: !exception was thrown!: std::bad_alloc then kept"});
}

TEST_F(LogMessageTest, MacroPrefixIsTheQualifiedFunctionName) {
  norv_test::Widget().Run();
  EXPECT_EQ(Written(), std::vector<std::u16string>{u"norv_test::Widget::Run: running"});
}

TEST_F(LogMessageTest, TracerWritesEntryAndExitAlsoThroughAnException) {
  norv_test::Widget().Traced(false);
  EXPECT_THROW(norv_test::Widget().Traced(true), std::runtime_error);
  EXPECT_EQ(Written(), (std::vector<std::u16string>{
                           u"Entering: norv_test::Widget::Traced",
                           u"Leaving: norv_test::Widget::Traced",
                           u"Entering: norv_test::Widget::Traced",
                           u"Leaving: norv_test::Widget::Traced",
                       }));
}

TEST_F(LogMessageTest, TracerBelowInfoWritesNothing) {
  // SetUp opened the log at level 6, so it is closed and opened again with the lower threshold 3.
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"P", u"Statements", 3, 0);
  norv_test::Widget().Traced(false);
  EXPECT_EQ(Written(), std::vector<std::u16string>{});
}

TEST_F(LogMessageTest, DisabledStatementAllocatesNothing) {
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"P", u"Statements", 5, NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  // 100 characters exceed the small-string buffer, so any copy of the text would show up in the
  // count. It is built before the count is taken.
  std::u16string text(100, u'x');
  long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    NORV_LOG_VERBOSE << u"never " << text << 5 << "narrow" << true;
    LogMessage(7, u"F") << text;
    NorvTolmLog_PrintW(7, u"%s", text.c_str());
  }
  // Compared before Written() runs, since reading the file back allocates.
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(Written(), std::vector<std::u16string>{});
}

TEST_F(LogMessageTest, FunctionNamesOfOperatorsTemplatesAndFreeFunctions) {
  using norv::logging::detail::FunctionName;
  EXPECT_EQ(std::u16string(FunctionName("int ns::A::f(int)").text), u"ns::A::f");
  EXPECT_EQ(std::u16string(FunctionName("void f()").text), u"f");
  EXPECT_EQ(std::u16string(FunctionName("ns::A::A()").text), u"ns::A::A");
  // The spaces inside the template arguments belong to the return type, so cutting at the first
  // space would give a wrong name.
  EXPECT_EQ(std::u16string(FunctionName("std::vector<int, std::allocator<int> > g(int)").text),
            u"g");
  // The < here is part of the operator's name and opens no template argument list.
  EXPECT_EQ(std::u16string(FunctionName("bool ns::A::operator<(const A&) const").text),
            u"ns::A::operator<");
  // The first pair of parentheses belongs to the name and only the second holds the parameters.
  EXPECT_EQ(std::u16string(FunctionName("void ns::A::operator()(int)").text), u"ns::A::operator()");
  EXPECT_EQ(std::u16string(FunctionName("void ns::B<T>::h() [with T = int]").text), u"ns::B<T>::h");
}

}  // namespace
}  // namespace logging_test
