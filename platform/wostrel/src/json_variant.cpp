#include "wostrel/json_variant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

// Walks the text's events and stops at the first object that names one member twice.
class DuplicateKeyFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.empty() && !keys_.back().insert(name).second) found = true;
    return !found;
  }
  bool end_object() override {
    if (!keys_.empty()) keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;  // the members named so far in each open object
};

// True when an object of the text names a member twice, or when the text is not one JSON value
// from end to end. Such a text is refused: readers disagree on which value a repeated member
// means, and Qt's reader loses memory on one; the walk must see the whole text, since a member
// repeated after a first value or after a character the walk cannot read reaches Qt's reader too.
bool NamesAMemberTwiceOrIsNoValue(const QByteArray& utf8) {
  DuplicateKeyFinder finder;
  bool whole = nlohmann::json::sax_parse(utf8.constData(), utf8.constData() + utf8.size(), &finder,
                                         nlohmann::json::input_format_t::json, true);
  return finder.found || !whole;
}

}  // namespace

QVariant JsonToQVariant(const QString& json) {
  // Qt reads only objects and arrays; a single value is read as the one member of an array.
  QByteArray utf8 = json.toUtf8();
  if (NamesAMemberTwiceOrIsNoValue(utf8)) return QVariant();
  QJsonParseError error{};
  QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + utf8 + QByteArray("]"), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return QVariant();
  QJsonArray wrapper = document.array();
  if (wrapper.size() != 1) return QVariant();
  return wrapper.at(0).toVariant();
}

QString QVariantToJson(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QStringLiteral("null");
  QJsonValue json = QJsonValue::fromVariant(value);
  if (json.isUndefined()) return QStringLiteral("null");
  QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
  // The text of the one-member array without its brackets.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}
