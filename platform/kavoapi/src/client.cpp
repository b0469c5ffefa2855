/*
 * Sends a greeting and one request over a fresh connection, then reads frames until one carries
 * the request's id. Whatever ends the exchange earlier, be it a failed connect or write, a closed
 * stream or an overlong frame, gives the same connection error object. StatusText separately turns
 * status numbers into words.
 */
#include "client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "wire.h"

namespace kavo::client {

using nlohmann::json;

json Exchange(const std::string& kind, json request) {
  int fd = wire::ConnectToEngine();
  if (fd < 0) return {{"r", NORVKAVO_CONNECTION_ERROR}};
  // Replaces any id the caller set. A constant is enough, since the connection carries a single
  // request.
  request["id"] = 1;
  // Invalid UTF-8 in the request is replaced, where a plain dump would throw.
  std::string frames = wire::Encode(json({{"op", "hello"}, {"kind", kind}}).dump()) +
                       wire::Encode(request.dump(-1, ' ', false, json::error_handler_t::replace));
  json answer = {{"r", NORVKAVO_CONNECTION_ERROR}};
  if (wire::WriteAll(fd, frames)) {
    wire::FrameDecoder decoder;
    std::vector<char> buffer(64 * 1024);
    std::string body;
    bool done = false;
    while (!done) {
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      decoder.Feed(buffer.data(), static_cast<size_t>(got));
      wire::FrameDecoder::Result result;
      // One read may bring part of a frame or several, so the decoder is drained before reading
      // again. Messages that do not parse or carry another id are skipped.
      while ((result = decoder.Next(&body)) == wire::FrameDecoder::Result::kFrame) {
        json message = json::parse(body, nullptr, false);
        if (message.is_object() && message.value("id", json()) == 1) {
          answer = std::move(message);
          done = true;
          break;
        }
      }
      if (result == wire::FrameDecoder::Result::kTooLong) break;
    }
  }
  ::close(fd);
  return answer;
}

std::string StatusText(uint32_t status) {
  switch (status) {
    case NORVKAVO_OK:
      return "OK";
    case NORVKAVO_REBOOT_REQUIRED:
      return "Reboot required";
    case NORVKAVO_FAILED:
      return "Failed";
    case NORVKAVO_WRONG_PARAMS:
      return "Wrong params";
    case NORVKAVO_SESSION_NOT_FOUND:
      return "Session not found";
    case NORVKAVO_NOT_IMPLEMENTED:
      return "Not implemented";
    case NORVKAVO_NO_OBJECT:
      return "No object";
    case NORVKAVO_CONNECTION_ERROR:
      return "Connection error";
    case NORVKAVO_ACCESS_DENIED:
      return "Access denied";
    case NORVKAVO_OPERATION_FAILED:
      return "Operation failed";
    default:
      return "Error " + std::to_string(status);
  }
}

}  // namespace kavo::client
