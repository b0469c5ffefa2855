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

// The quick path for the plain texts that most readers get (engine events, settings): objects,
// arrays, texts of ASCII characters with the short escapes, integers of up to 18 digits, true,
// false and null, nested a little. It builds the same variants as the full reader. Whatever it
// does not take in (another escape, a fraction or an exponent, a longer number, a byte outside
// ASCII, deeper nesting, a repeated member, anything that is not JSON) goes to the full reader,
// which alone decides what such a text is.
class PlainReader {
 public:
  PlainReader(const char* data, size_t size) : p_(data), end_(data + size) {}

  // False when the full reader is to read the text.
  bool Read(QVariant* out) {
    SkipBlanks();
    if (!Value(out, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxPlainDepth = 32;
  static constexpr int kMaxPlainDigits = 18;  // below 2^63 whatever the digits

  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Value(QVariant* out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return depth < kMaxPlainDepth && Object(out, depth + 1);
      case '[':
        return depth < kMaxPlainDepth && Array(out, depth + 1);
      case '"': {
        QString text;
        if (!Text(&text)) return false;
        *out = QVariant(text);
        return true;
      }
      case 't':
        return Word("true", QVariant(true), out);
      case 'f':
        return Word("false", QVariant(false), out);
      case 'n':
        return Word("null", QVariant::fromValue(nullptr), out);
      default:
        return Integer(out);
    }
  }

  bool Word(const char* word, QVariant value, QVariant* out) {
    const size_t length = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    *out = std::move(value);
    return true;
  }

  bool Integer(QVariant* out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const long count = p_ - digits;
    if (count == 0 || count > kMaxPlainDigits || (count > 1 && *digits == '0')) return false;
    // A fraction or an exponent follows: the full reader's number.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    qlonglong value = 0;
    for (const char* d = digits; d != p_; ++d) value = value * 10 + (*d - '0');
    *out = QVariant(negative ? -value : value);
    return true;
  }

  // A text after its opening quote: printable ASCII with the short escapes only.
  bool Text(QString* out) {
    ++p_;
    const char* start = p_;
    bool escaped = false;
    for (;; ++p_) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        escaped = true;
        if (++p_ == end_) return false;
      }
    }
    const char* stop = p_++;
    if (!escaped) {
      *out = QString::fromLatin1(start, static_cast<int>(stop - start));
      return true;
    }
    std::string text;
    text.reserve(static_cast<size_t>(stop - start));
    for (const char* c = start; c != stop; ++c) {
      if (*c != '\\') {
        text += *c;
        continue;
      }
      switch (*++c) {
        case '"':
        case '\\':
        case '/':
          text += *c;
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        default:  // \u and what is no escape
          return false;
      }
    }
    *out = QString::fromLatin1(text.data(), static_cast<int>(text.size()));
    return true;
  }

  bool Object(QVariant* out, int depth) {
    ++p_;
    QVariantMap map;
    SkipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      *out = QVariant(map);
      return true;
    }
    for (;;) {
      SkipBlanks();
      QString key;
      if (p_ == end_ || *p_ != '"' || !Text(&key)) return false;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      QVariant value;
      if (!Value(&value, depth)) return false;
      const int before = map.size();
      map.insert(key, std::move(value));
      if (map.size() == before) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    *out = QVariant(map);
    return true;
  }

  bool Array(QVariant* out, int depth) {
    ++p_;
    QVariantList list;
    SkipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      *out = QVariant(list);
      return true;
    }
    for (;;) {
      SkipBlanks();
      QVariant value;
      if (!Value(&value, depth)) return false;
      list.append(std::move(value));
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    *out = QVariant(list);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

QVariant JsonUtf8ToQVariant(const char* data, size_t size) {
  if (data == nullptr) return QVariant();
  QVariant value;
  if (PlainReader(data, size).Read(&value)) return value;
  return JsonUtf8ToQVariantByFullReader(data, size);
}

QVariant JsonUtf8ToQVariantByFullReader(const char* data, size_t size) {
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
