// The check desktopui makes of each reply of the file-control helper. Header-only, thread-safe
// (no shared state).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace desktopui {

// Whether a reply is a JSON object whose "result" is "ok" (the last one, when there are several),
// read without building the reply's tree: a list reply holds every quarantined item.
class ResultReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool isOk() const { return isObject_ && ok_; }

  bool null() override { return Value(false); }
  bool boolean(bool) override { return Value(false); }
  bool number_integer(number_integer_t) override { return Value(false); }
  bool number_unsigned(number_unsigned_t) override { return Value(false); }
  bool number_float(number_float_t, const string_t&) override { return Value(false); }
  bool string(string_t& text) override { return Value(text == "ok"); }
  bool binary(binary_t&) override { return Value(false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    return Open();
  }
  bool key(string_t& name) override {
    atResult_ = depth_ == 1 && name == "result";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value at the top level's "result"; a container there counts as a value that is not "ok".
  bool Value(bool ok) {
    if (depth_ == 1 && atResult_) ok_ = ok;
    atResult_ = false;
    return true;
  }
  bool Open() {
    Value(false);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool atResult_ = false;
  bool isObject_ = false;
  bool ok_ = false;
};

inline bool IsOkReply(const std::string& reply) {
  ResultReader reader;
  return nlohmann::json::sax_parse(reply, &reader) && reader.isOk();
}

}  // namespace desktopui
