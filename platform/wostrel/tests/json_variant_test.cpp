// JSON text to variants and back: kinds kept (integers as integers), text that is not JSON, and
// the way back to text.
#include "wostrel/json_variant.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariantList>
#include <QVariantMap>
#include <cstring>
#include <string>

#include "wostrel/json_checks.h"

namespace {

// Checks the JSON reader and writer in two ways. The first three tests hold them to expectations
// written out here: the kind of each variant, the texts that must be refused and the exact compact
// output. The last test writes no expectations down: ThroughQt reads each text with Qt's own
// parser, and Same compares that result with the reader's, kind by kind and value by value.
TEST(WostrelTest, NumbersWithoutAFractionStayIntegers) {
  // Only kinds are compared. 12345678901234 needs more than 32 bits, so it also shows that large
  // whole numbers are not turned into doubles.
  const struct {
    const char* json;
    QMetaType::Type type;
  } cases[] = {
      {"3", QMetaType::LongLong},
      {"-7", QMetaType::LongLong},
      {"12345678901234", QMetaType::LongLong},
      {"3.5", QMetaType::Double},
      {"\"text\"", QMetaType::QString},
      {"true", QMetaType::Bool},
      {"[1,2]", QMetaType::QVariantList},
      {"{\"a\":1}", QMetaType::QVariantMap},
  };
  for (const auto& c : cases) {
    QVariant value = JsonToQVariant(QString::fromUtf8(c.json));
    ASSERT_TRUE(value.isValid()) << c.json;
    EXPECT_EQ(static_cast<int>(value.type()), static_cast<int>(c.type)) << c.json;
  }
  // Integers must keep their kind inside maps and lists too, not just as the outermost value.
  QVariantMap object = JsonToQVariant(QStringLiteral("{\"n\":42,\"l\":[1,\"b\"]}")).toMap();
  EXPECT_EQ(object.value(QStringLiteral("n")).toLongLong(), 42);
  EXPECT_EQ(static_cast<int>(object.value(QStringLiteral("l")).toList().at(0).type()),
            static_cast<int>(QMetaType::LongLong));
}

TEST(WostrelTest, TextThatIsNotJsonGivesAnInvalidVariant) {
  // The brackets balance, so only the depth of 3000, beyond the reader's limit of 1023, makes this
  // text invalid.
  QString deep = QString(3000, QLatin1Char('[')) + QString(3000, QLatin1Char(']'));
  // A failure prints just the first 20 characters, which keeps the 6000 brackets of the deep text
  // out of the log.
  for (const QString& text :
       {QStringLiteral(""), QStringLiteral("{"), QStringLiteral("nope"), QStringLiteral("1 2"),
        QStringLiteral("1,2"), QStringLiteral("{\"a\":}"), deep,
        // An object that names a member twice, also deep inside.
        QStringLiteral("{\"a\":[true,null,\"x\"],\"a\":{\"d\":2}}"),
        QStringLiteral("[1,{\"b\":{\"c\":1,\"c\":2}}]"),
        // A member named twice after a first value, or after a character JSON does not allow.
        QStringLiteral("{\"x\":1},{\"a\":1,\"a\":2}"),
        QString::fromUtf8("[{\"k\x01\":1,\"t\":[1],\"t\":[2]}]")})
    EXPECT_FALSE(JsonToQVariant(text).isValid()) << text.left(20).toStdString();
  // Blanks around the one value are fine.
  EXPECT_EQ(JsonToQVariant(QStringLiteral(" {\"a\":1}\n")).toMap().value(QStringLiteral("a")), 1);
}

TEST(WostrelTest, ValuesWriteBackAsCompactJson) {
  QVariantMap map;
  map.insert(QStringLiteral("count"), 3);
  map.insert(QStringLiteral("name"), QStringLiteral("eng\u00e9"));
  map.insert(QStringLiteral("list"), QVariantList{true, 2.5});
  // QVariantMap sorts by key, so list comes before name although it was inserted after it.
  EXPECT_EQ(QVariantToJson(map).toStdString(),
            "{\"count\":3,\"list\":[true,2.5],\"name\":\"eng\u00e9\"}");
  // A single value is written as a one-member array and then loses its brackets: [7] becomes 7.
  EXPECT_EQ(QVariantToJson(QVariant(7)).toStdString(), "7");
  EXPECT_EQ(QVariantToJson(QVariant()).toStdString(), "null");
  // The keys are already sorted and there are no blanks, so the text must come back character for
  // character.
  QString text = QStringLiteral("{\"a\":[1,{\"b\":null}],\"c\":\"d\"}");
  EXPECT_EQ(QVariantToJson(JsonToQVariant(text)), text);
}

// What Qt's own reader makes of a text, behind the same check for repeated members: the reader's
// results are held to it.
QVariant ThroughQt(const QByteArray& utf8) {
  if (wostrel::NamesAMemberTwiceOrIsNoValue(utf8.constData(), static_cast<size_t>(utf8.size())))
    return QVariant();
  QJsonParseError error{};
  // The brackets let a bare value such as 7 reach Qt inside an array. They also add one level of
  // nesting: a text 1023 deep is 1024 deep for Qt.
  QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + utf8 + QByteArray("]"), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return QVariant();
  QJsonArray wrapper = document.array();
  // Wrapping would make a valid array of 1,2 and of an empty text; counting one member keeps both
  // out, as the check above does.
  if (wrapper.size() != 1) return QVariant();
  return wrapper.at(0).toVariant();
}

// Equal values of equal kinds, all the way down.
::testing::AssertionResult Same(const QVariant& a, const QVariant& b) {
  // Kinds come first because QVariant's own comparison can convert between them, and the integer 1
  // must not pass for the double 1.0.
  if (a.isValid() != b.isValid() || a.userType() != b.userType())
    return ::testing::AssertionFailure() << "kinds " << a.userType() << " (" << a.isValid()
                                         << ") and " << b.userType() << " (" << b.isValid() << ")";
  if (a.userType() == QMetaType::QVariantMap) {
    const QVariantMap x = a.toMap(), y = b.toMap();
    if (x.keys() != y.keys()) return ::testing::AssertionFailure() << "members differ";
    for (auto it = x.constBegin(); it != x.constEnd(); ++it) {
      // Each level adds its key or index to the message on the way out, so a difference in
      // {"a":[1]} ends with "at 0 in a".
      auto inner = Same(it.value(), y.value(it.key()));
      if (!inner) return inner << " in " << it.key().toStdString();
    }
    return ::testing::AssertionSuccess();
  }
  if (a.userType() == QMetaType::QVariantList) {
    const QVariantList x = a.toList(), y = b.toList();
    if (x.size() != y.size()) return ::testing::AssertionFailure() << "lengths differ";
    for (int i = 0; i < x.size(); ++i) {
      auto inner = Same(x.at(i), y.at(i));
      if (!inner) return inner << " at " << i;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.userType() == QMetaType::Double) {
    const double x = a.toDouble(), y = b.toDouble();
    // Comparing the bytes tells -0.0 from 0.0 and allows no rounding difference.
    if (std::memcmp(&x, &y, sizeof x) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << x << " and " << y;
  }
  if (a != b) return ::testing::AssertionFailure() << "values differ";
  return ::testing::AssertionSuccess();
}

TEST(WostrelTest, TextsReadAsQtsOwnReaderReadsThem) {
  auto nested = [](int depth, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The numbers sit at the edges: 9007199254740993 is 2^53 + 1, which a double cannot hold, and
  // 9223372036854775807 is the largest 64-bit signed integer. The nested texts lie on both sides
  // of the limit: 1023 levels are read, 1024 refused.
  std::vector<std::string> texts = {
      "0",
      "-0",
      "1",
      "-1",
      "007",
      "1.0",
      "-0.0",
      "1e2",
      "1E+2",
      "2.5e-3",
      "1e308",
      "1e309",
      "-1e400",
      "4.9e-324",
      "1e-400",
      "9007199254740993",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      "\"\"",
      "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u0000x\"",
      "\"\\u00e9\\u20ac\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud800\"",
      "\"\\udc00x\"",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xc0\xaf\"",
      "\"tab\there\"",
      "[]",
      "{}",
      "[[]]",
      "[{}]",
      "[1,[2,[3,[4]]]]",
      "{\"a\":{\"b\":{\"c\":null}}}",
      "{\"\":1}",
      "{\"b\":1,\"a\":2}",
      "{\"a\":1,\"A\":2}",
      "{\"\\u0061\":1,\"a\":2}",
      "{\"a\":[1,{\"a\":2}]}",
      "[1,]",
      "{\"a\":1,}",
      "[01]",
      "[.5]",
      "[+1]",
      "[1.]",
      "[Infinity]",
      "[NaN]",
      "'x'",
      "[1] ",
      " \t\r\n[1]",
      "[1]x",
      "\xef\xbb\xbf[1]",
      "//c\n1",
      "/*c*/1",
      "[\"a\"\n]",
      "{\"a\" : 1 , \"b\" : [ true , false ] }",
      nested(1021, "[", "]"),
      nested(1022, "[", "]"),
      nested(1023, "[", "]"),
      nested(1024, "[", "]"),
      nested(1022, "{\"k\":", "}"),
      nested(1023, "{\"k\":", "}"),
      nested(1024, "{\"k\":", "}"),
  };
  for (const std::string& text : texts) {
    const QByteArray utf8(text.data(), static_cast<int>(text.size()));
    // An invalid variant is a result too, so texts that Qt refuses must be refused by the reader.
    const QVariant expected = ThroughQt(utf8);
    EXPECT_TRUE(
        Same(JsonUtf8ToQVariant(utf8.constData(), static_cast<size_t>(utf8.size())), expected))
        << text.substr(0, 60);
    // From a QString: the UTF-8 of its characters (a byte that is not UTF-8 became U+FFFD).
    const QByteArray again = QString::fromUtf8(utf8).toUtf8();
    // The two passes can differ for one text: the lone byte C3 in quotes is refused as raw bytes,
    // but here it is a valid one-character text.
    EXPECT_TRUE(Same(JsonToQVariant(QString::fromUtf8(utf8)), ThroughQt(again)))
        << text.substr(0, 60);
  }
}

}  // namespace
