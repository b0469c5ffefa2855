// What the metrics plug-in posts: payload bytes with their content type, and the results of a
// post.
#pragma once

#include <cstddef>
#include <string>

namespace dulvane {

// Results of a post (and of a sender's send).
enum SendResult : int {
  kSendSent = 0,
  kSendTryLater = 3,
  kSendRejected = 4,
  kSendUnauthorized = 5,
  kSendAborted = 6,
};

class Payload {
 public:
  virtual ~Payload() = default;
  virtual const void* Data() const = 0;
  virtual size_t Size() const = 0;
  virtual std::u16string ContentType() const = 0;
};

// A narrow (UTF-8) text, sent as "application/json".
class StringPayload : public Payload {
 public:
  explicit StringPayload(std::string text) : text_(std::move(text)) {}
  const void* Data() const override { return text_.data(); }
  size_t Size() const override { return text_.size(); }
  std::u16string ContentType() const override { return u"application/json"; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Bytes owned by someone else (a spooled row), with their content type.
class BytesPayload : public Payload {
 public:
  BytesPayload(const void* data, size_t size, std::u16string contentType)
      : data_(data), size_(size), contentType_(std::move(contentType)) {}
  const void* Data() const override { return data_; }
  size_t Size() const override { return size_; }
  std::u16string ContentType() const override { return contentType_; }

 private:
  const void* data_;
  size_t size_;
  std::u16string contentType_;
};

// A topic or content format names a part of the ingestion path and a spool column of 32
// characters: 1 to 32 letters, digits, '.', '_' or '-'.
bool IsValidTopicName(const std::u16string& name);

}  // namespace dulvane
