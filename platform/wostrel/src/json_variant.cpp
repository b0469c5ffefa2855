#include "wostrel/json_variant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariantList>
#include <QVariantMap>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The deepest nesting of objects and arrays that a text may have: Qt's reader's limit, which this
// reader keeps so that texts read the same way they always did.
constexpr size_t kMaxDepth = 1023;

// Builds the variant from the reader's events in one pass, and stops at the first object that
// names a member twice (readers disagree on which value a repeated member means) or at nesting
// beyond the limit. The text is read to its end: a member repeated after a first value, or after
// a character that is not JSON, makes the whole text no value.
class VariantBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(QVariant::fromValue(nullptr)); }
  bool boolean(bool value) override { return Add(QVariant(value)); }
  bool number_integer(number_integer_t value) override {
    return Add(QVariant(static_cast<qlonglong>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    // Beyond a 64-bit signed integer a number is a double, as other numbers too large are.
    if (value > static_cast<uint64_t>(std::numeric_limits<qlonglong>::max()))
      return Add(Number(static_cast<double>(value)));
    return Add(QVariant(static_cast<qlonglong>(value)));
  }
  bool number_float(number_float_t value, const string_t& text) override {
    // A number beyond a double's range is no value, as is one so small that it reads as 0.
    if (!std::isfinite(value)) return false;
    if (value == 0) {
      errno = 0;
      std::strtod(text.c_str(), nullptr);
      if (errno == ERANGE) return false;
    }
    return Add(Number(value));
  }
  bool string(string_t& value) override {
    return Add(QVariant(QString::fromUtf8(value.data(), static_cast<int>(value.size()))));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.key = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
    // A repeated name is found when its value is put in the map (one search of the map, not two):
    // the text is no value either way.
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  QVariant result;

  // Room for the nesting of most texts, so that opening an object rarely moves the frames.
  void Reserve() { frames_.reserve(8); }

 private:
  // A number with a fraction or an exponent whose value is a whole 64-bit integer is that
  // integer (1.0, 1e2 and -0.0 too), as Qt's reader gives it; others are doubles.
  static QVariant Number(double value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::trunc(value) == value && value >= -kLimit && value < kLimit)
      return QVariant(static_cast<qlonglong>(value));
    return QVariant(value);
  }

  struct Frame {
    bool object;
    QVariantMap map;
    QVariantList list;
    QString key;
  };

  bool Add(QVariant value) {
    if (frames_.empty()) {
      result = std::move(value);
    } else if (frames_.back().object) {
      Frame& frame = frames_.back();
      const int before = frame.map.size();
      frame.map.insert(frame.key, std::move(value));
      // A member the map held already: the object names it twice.
      if (frame.map.size() == before) return false;
    } else {
      frames_.back().list.append(std::move(value));
    }
    return true;
  }
  bool Open(bool object) {
    if (frames_.size() >= kMaxDepth) return false;
    frames_.push_back(Frame{object, {}, {}, {}});
    return true;
  }
  bool Close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return frame.object ? Add(QVariant(frame.map)) : Add(QVariant(frame.list));
  }

  std::vector<Frame> frames_;
};

}  // namespace

QVariant JsonUtf8ToQVariant(const char* data, size_t size) {
  if (data == nullptr) return QVariant();
  // A byte-order mark is not JSON (nlohmann's reader would skip it).
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) return QVariant();
  VariantBuilder builder;
  builder.Reserve();
  if (!nlohmann::json::sax_parse(data, data + size, &builder, nlohmann::json::input_format_t::json,
                                 true))
    return QVariant();
  return builder.result;
}

QVariant JsonToQVariant(const QString& json) {
  const QByteArray utf8 = json.toUtf8();
  return JsonUtf8ToQVariant(utf8.constData(), static_cast<size_t>(utf8.size()));
}

QString QVariantToJson(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QStringLiteral("null");
  QJsonValue json = QJsonValue::fromVariant(value);
  if (json.isUndefined()) return QStringLiteral("null");
  QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
  // The text of the one-member array without its brackets.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}
