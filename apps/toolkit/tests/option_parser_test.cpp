// The command-line parser: option forms, values, positional arguments and the error texts, as a
// table of command lines; the state rules (parse once, reset) and the process-wide instance.
#include "toolkit/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "win32/utf.h"

namespace {

// Options of every kind, with and without a one-letter form.
void AddTestOptions(NorvOptionParser& parser) {
  // ASSERT_TRUE returns only from this helper, which is why the helper returns void; the calling
  // test carries on after a failed registration.
  ASSERT_TRUE(parser.AddOption(OptionKind::RequiresValue, u"import", u'i'));
  ASSERT_TRUE(parser.AddOption(OptionKind::OptionalValue, u"level", u'l'));
  ASSERT_TRUE(parser.AddOption(OptionKind::NoValue, u"remove", u'r'));
  // Letter 0 means no one-letter form, so this option can be reached by its long name only.
  ASSERT_TRUE(parser.AddOption(OptionKind::RequiresValue, u"dump", 0));
}

// What one option must look like after the parse. There is no field for HasValue: the test derives
// it from whether value is empty, so an option given without a value and one given "" are expected
// to look the same.
struct Expect {
  std::u16string name;
  bool specified;
  std::u16string value;
};

// One row of the table. The error field is compared even when ok is false, and an empty error
// there is a real expectation: "p -" fails with no text.
struct Case {
  // Also becomes the test name once punctuation is replaced, so two rows must not differ in
  // punctuation alone.
  const char* what;
  std::u16string line;  // the whole command line, program first
  bool ok;
  std::u16string error;
  // May be partial: an option left out here is not checked. The row with "one -r two --dump d
  // three" lists only dump, though -r is given as well.
  std::vector<Expect> options;
  std::vector<std::u16string> positional;
};

// Assertion messages are narrow streams that cannot take a u16string, so text goes through UTF-8
// to stay legible when a check fails.
std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

class OptionParserTable : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh parser, since a successful parse blocks the next one. The checks are
// EXPECTs, so a failing command line still has its options and positional arguments compared,
// which lets a row pin down what survives an error.
TEST_P(OptionParserTable, ParsesAsTheRulesSay) {
  const Case& c = GetParam();
  NorvOptionParser parser;
  AddTestOptions(parser);
  EXPECT_EQ(parser.Parse(c.line.c_str()), c.ok) << Narrow(parser.GetError());
  EXPECT_EQ(Narrow(parser.GetError()), Narrow(c.error));
  for (const Expect& e : c.options) {
    EXPECT_EQ(parser.IsSpecified(e.name), e.specified) << Narrow(e.name);
    EXPECT_EQ(Narrow(parser.GetString(e.name)), Narrow(e.value)) << Narrow(e.name);
    // For "p --import \"\"" the option is specified, its string is empty and HasValue must be
    // false.
    EXPECT_EQ(parser.HasValue(e.name), !e.value.empty()) << Narrow(e.name);
  }
  EXPECT_EQ(parser.GetPositional(), c.positional);
}

// The rows pin down pairs that are easy to break together. Letters are case-sensitive but long
// names are not: -I is unknown, --IMPORT works. An attached value belongs to the slash form:
// /import=C:\a works, --import=x is unknown as a whole token. In slash form a required value must
// be attached, while an optional one may be the next token, as in "/level 3". After --import,
// /home/x/file.json is taken as the value, but /remove names an option, so import is left without
// one.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, OptionParserTable,
    ::testing::Values(
        Case{"short form same case", u"p -i x", true, u"", {{u"import", true, u"x"}}, {}},
        Case{"short form other case", u"p -I x", false, u"Unknown option: -I", {}, {}},
        Case{"long form in capitals", u"p --IMPORT x", true, u"", {{u"import", true, u"x"}}, {}},
        Case{"optional value attached in slash form",
             u"p /level=3",
             true,
             u"",
             {{u"level", true, u"3"}},
             {}},
        Case{"optional value as the next token",
             u"p /level 3",
             true,
             u"",
             {{u"level", true, u"3"}},
             {}},
        Case{"required value not attached in slash form",
             u"p /import x",
             false,
             u"Option 'import' requires a value",
             {},
             {}},
        Case{"required value attached in slash form",
             u"p /import=C:\\a",
             true,
             u"",
             {{u"import", true, u"C:\\a"}},
             {}},
        Case{"slash one-letter name",
             u"p /i=x /r",
             true,
             u"",
             {{u"import", true, u"x"}, {u"remove", true, u""}},
             {}},
        Case{"required value that is a POSIX path",
             u"p --import /home/x/file.json -r",
             true,
             u"",
             {{u"import", true, u"/home/x/file.json"}, {u"remove", true, u""}},
             {}},
        Case{"one-letter form with a POSIX path",
             u"p -i /tmp/a /r",
             true,
             u"",
             {{u"import", true, u"/tmp/a"}, {u"remove", true, u""}},
             {}},
        Case{"required value followed by a slash option",
             u"p --import /remove",
             false,
             u"Option 'import' requires a value",
             {},
             {}},
        Case{"required value followed by an option",
             u"p --import --remove",
             false,
             u"Option 'import' requires a value",
             {},
             {}},
        Case{"optional value followed by an option",
             u"p --level --remove",
             true,
             u"",
             {{u"level", true, u""}, {u"remove", true, u""}},
             {}},
        Case{"required value missing at the end",
             u"p --dump",
             false,
             u"Option 'dump' requires a value",
             {},
             {}},
        Case{"empty quoted value", u"p --import \"\"", true, u"", {{u"import", true, u""}}, {}},
        Case{
            "specified twice", u"p -r --remove", false, u"Option 'remove' specified twice", {}, {}},
        Case{"slash twice keeps the first value",
             u"p /i=a /import=b",
             false,
             u"Option 'import' specified twice",
             {{u"import", true, u"a"}},
             {}},
        Case{"dash form with attached value",
             u"p --import=x",
             false,
             u"Unknown option: --import=x",
             {},
             {}},
        Case{"switch with a value", u"p /remove=1", false, u"Option 'remove' has no value", {}, {}},
        Case{"switch takes no value token", u"p -r x", true, u"", {{u"remove", true, u""}}, {u"x"}},
        Case{"combined short names", u"p -ri", false, u"Unknown option: -ri", {}, {}},
        Case{"two dashes alone", u"p --", false, u"Unknown option: --", {}, {}},
        Case{"a lone dash sets no error", u"p -", false, u"", {}, {}},
        Case{"a lone slash sets no error", u"p /", false, u"", {}, {}},
        Case{"unclosed quote", u"p --import \"C:\\a b", false, u"Mismatching quotes", {}, {}},
        Case{"quoted value with blanks and a doubled quote",
             u"p -i \"C:\\a \"\"b\"\"\"",
             true,
             u"",
             {{u"import", true, u"C:\\a \"b\""}},
             {}},
        Case{"positional arguments in order",
             u"p one -r two --dump d three",
             true,
             u"",
             {{u"dump", true, u"d"}},
             {u"one", u"two", u"three"}},
        Case{"an empty token is positional", u"p \"\" x", true, u"", {}, {u"", u"x"}},
        Case{"unknown long option", u"p --bogus", false, u"Unknown option: --bogus", {}, {}},
        Case{"program only", u"p", true, u"", {{u"import", false, u""}}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameterized test name, and
      // the names must be unique within the suite.
      std::string name;
      // The cast to unsigned char matters because isalnum is undefined for negative char values.
      for (const char* p = info.param.what; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Names clash regardless of case, letters only in the same case, and the missing letter 0 never
// clashes, so "third" and "fourth" can both use it.
TEST(OptionParser, AddingATakenNameOrLetterFails) {
  NorvOptionParser parser;
  EXPECT_TRUE(parser.AddOption(OptionKind::NoValue, u"remove", u'r'));
  EXPECT_FALSE(parser.AddOption(OptionKind::NoValue, u"REMOVE", 0));
  EXPECT_FALSE(parser.AddOption(OptionKind::NoValue, u"other", u'r'));
  // Succeeds only if the rejected call above left nothing behind under the name "other".
  EXPECT_TRUE(parser.AddOption(OptionKind::NoValue, u"other", u'R'));
  EXPECT_TRUE(parser.AddOption(OptionKind::NoValue, u"third", 0));
  EXPECT_TRUE(parser.AddOption(OptionKind::NoValue, u"fourth", 0));
}

// Reset has to clear four things: the parsed state, the results, the error text and the registered
// options. The last parse shows two of them at once, as it fails with an unknown option and not
// with "Already parsed".
TEST(OptionParser, ASecondParseFailsWithAlreadyParsedUntilReset) {
  NorvOptionParser parser;
  AddTestOptions(parser);
  ASSERT_TRUE(parser.Parse(u"p -r"));
  EXPECT_FALSE(parser.Parse(u"p -r"));
  EXPECT_EQ(Narrow(parser.GetError()), "Already parsed");
  parser.Reset();
  EXPECT_FALSE(parser.IsSpecified(u"remove"));
  EXPECT_EQ(parser.GetError(), u"");
  EXPECT_FALSE(parser.Parse(u"p -r"));  // the options are gone too
  EXPECT_EQ(Narrow(parser.GetError()), "Unknown option: -r");
}

TEST(OptionParser, AFailedParseKeepsWhatCameBeforeAndStaysUnparsed) {
  NorvOptionParser parser;
  AddTestOptions(parser);
  // The vector overload takes arguments without a program name, so "-r" in first place is read as
  // an option.
  EXPECT_FALSE(parser.Parse(std::vector<std::u16string>{u"-r", u"--bogus"}));
  EXPECT_TRUE(parser.IsSpecified(u"remove"));
  // Had the failed parse counted as done, this call would report "Already parsed"; instead it runs
  // and replaces the error text.
  EXPECT_FALSE(parser.Parse(std::vector<std::u16string>{u"--dump"}));
  EXPECT_EQ(Narrow(parser.GetError()), "Option 'dump' requires a value");
}

TEST(OptionParser, ArgumentArraysSkipTheProgramAndAnEmptyArrayFails) {
  NorvOptionParser parser;
  AddTestOptions(parser);
  // This failure must leave the parser unparsed, or the four-argument call below could not
  // succeed.
  EXPECT_FALSE(parser.Parse(0, nullptr));
  // Array elements are already separate tokens: "C:\a b" must stay one positional argument despite
  // its blank.
  const char16_t* arguments[] = {u"C:\\Tools\\p.exe", u"--level", u"12abc", u"C:\\a b"};
  ASSERT_TRUE(parser.Parse(4, arguments));
  // Conversion stops at the first non-digit, so "12abc" gives 12.
  EXPECT_EQ(parser.GetInt(u"level"), 12);
  EXPECT_EQ(parser.GetPositional(), std::vector<std::u16string>{u"C:\\a b"});
}

// GetInt gives 0 both for an unknown name and for a value without a number, so a caller has to use
// IsSpecified or HasValue to tell them apart.
TEST(OptionParser, GettersAnswerNothingForNamesNeverAdded) {
  NorvOptionParser parser;
  AddTestOptions(parser);
  ASSERT_TRUE(parser.Parse(u"p --level x"));
  EXPECT_EQ(parser.GetInt(u"level"), 0);  // no leading digits
  EXPECT_FALSE(parser.IsSpecified(u"nothing"));
  EXPECT_FALSE(parser.HasValue(u"nothing"));
  EXPECT_EQ(parser.GetString(u"nothing"), u"");
  EXPECT_EQ(parser.GetInt(u"nothing"), 0);
}

// A line with just the program name parses, an empty one does not. With no error text set, the
// return value is the only sign of failure.
TEST(OptionParser, AnEmptyCommandLineFailsWithoutErrorText) {
  NorvOptionParser parser;
  EXPECT_FALSE(parser.Parse(u""));
  EXPECT_EQ(parser.GetError(), u"");
}

TEST(OptionParser, ManyThreadsGetTheOneInstance) {
  // Sized before any thread starts, so the slots never move, and each thread writes only its own,
  // which needs no lock.
  std::vector<NorvOptionParser*> seen(16, nullptr);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads are already running.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &NorvOptionParser::Instance(); });
  // Joining comes before the comparison so that every write is finished and visible; destroying a
  // thread that is still joinable would end the process.
  for (std::thread& thread : threads) thread.join();
  // Only addresses are compared. Nothing is parsed on the shared instance, so its parse-once state
  // is untouched by this test.
  for (NorvOptionParser* parser : seen) EXPECT_EQ(parser, &NorvOptionParser::Instance());
}

}  // namespace
