// JSON text to variants and back: kinds kept (integers as integers), text that is not JSON, and
// the way back to text.
#include "wostrel/json_variant.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

namespace {

TEST(WostrelTest, NumbersWithoutAFractionStayIntegers) {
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
  QVariantMap object = JsonToQVariant(QStringLiteral("{\"n\":42,\"l\":[1,\"b\"]}")).toMap();
  EXPECT_EQ(object.value(QStringLiteral("n")).toLongLong(), 42);
  EXPECT_EQ(static_cast<int>(object.value(QStringLiteral("l")).toList().at(0).type()),
            static_cast<int>(QMetaType::LongLong));
}

TEST(WostrelTest, TextThatIsNotJsonGivesAnInvalidVariant) {
  QString deep = QString(3000, QLatin1Char('[')) + QString(3000, QLatin1Char(']'));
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
  EXPECT_EQ(QVariantToJson(map).toStdString(),
            "{\"count\":3,\"list\":[true,2.5],\"name\":\"eng\u00e9\"}");
  EXPECT_EQ(QVariantToJson(QVariant(7)).toStdString(), "7");
  EXPECT_EQ(QVariantToJson(QVariant()).toStdString(), "null");
  QString text = QStringLiteral("{\"a\":[1,{\"b\":null}],\"c\":\"d\"}");
  EXPECT_EQ(QVariantToJson(JsonToQVariant(text)), text);
}

}  // namespace
