// Metadata blocks of both forms, and blocks that are cut short, oversized or of another Qt.
#include "plugin_metadata.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

namespace {

// Gives the 12-byte tag followed by Qt's binary JSON. The version is a parameter so that one
// builder makes both an accepted block (329984 is 0x050900, Qt 5.9.0) and a refused one
// (0x060000).
QByteArray BinaryJson(int version) {
  QJsonObject object{{"IID", "com.norvane.x"},
                     {"className", "X"},
                     {"version", version},
                     {"debug", false},
                     {"MetaData", QJsonObject{{"k", 1}}}};
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  return QByteArray("QTMETADATA  ") + QJsonDocument(object).toBinaryData();
  QT_WARNING_POP
}

QByteArray Cbor(char major) {
  // What moc writes: header, then an indefinite map {2: IID, 3: className, 4: {"a": 1}}.
  QByteArray block("QTMETADATA !");
  // Explicit lengths keep the zero bytes, at which a plain literal would end.
  block += QByteArray("\x00", 1) + major + QByteArray("\x0f\x00", 2);
  block += "\xbf";
  // The byte 0x6d is a CBOR text string of length 13 (0x60 + 13). The literals are split because a
  // hex escape would otherwise swallow the "c" that follows as another digit.
  block +=
      "\x02\x6d"
      "com.example.x";
  block +=
      "\x03\x61"
      "P";
  block +=
      "\x04\xa1\x61"
      "a"
      "\x01";
  // The break byte closes the indefinite map; the refusal test cuts off exactly this byte.
  block += "\xff";
  return block;
}

TEST(PluginMetadataTest, BothFormsGiveTheirFields) {
  for (const QByteArray& block : {BinaryJson(329984), Cbor(5)}) {
    QString error;
    auto metadata = wendlo::ReadPluginMetadata(block.constData(), block.size(), &error);
    ASSERT_TRUE(metadata) << error.toStdString();
    EXPECT_FALSE(metadata->iid.isEmpty());
    EXPECT_FALSE(metadata->className.isEmpty());
    // Each builder puts a single key in its nested object, "k" or "a".
    EXPECT_EQ(metadata->metaData.size(), 1);
  }
}

TEST(PluginMetadataTest, BadBlocksAreRefusedWithAReason) {
  const QByteArray cbor = Cbor(5);
  const QByteArray json = BinaryJson(329984);
  // Apart from the wrong tags, each case spoils one thing: the major version, the end of the data,
  // or the top-level type.
  const struct {
    QByteArray block;
    const char* why;
  } cases[] = {
      {QByteArray("NOTMETADATA!"), "no metadata block"},
      {BinaryJson(0x060000), "Qt 6 binary JSON"},
      {Cbor(6), "Qt 6 CBOR"},
      {cbor.left(cbor.size() - 1), "CBOR without its end"},
      {json.left(json.size() - 4), "binary JSON cut short"},
      {QByteArray("QTMETADATA ?xxxx"), "unknown form"},
      {QByteArray("QTMETADATA !\x00\x05\x0f\x00\x7b", 17), "not a map"},
  };
  for (const auto& c : cases) {
    QString error;
    EXPECT_FALSE(wendlo::ReadPluginMetadata(c.block.constData(), c.block.size(), &error)) << c.why;
    EXPECT_FALSE(error.isEmpty()) << c.why;
  }
}

}  // namespace
