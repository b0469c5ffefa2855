// The event envelope of the plug-in's usage events ("analytics", "base-v2-client"): product and
// tenant, consent flags, a description of the device with hashed device identifiers, the event's
// type, times and id, an optional error and one member of its type. A maker is built afresh for
// every event; a null result of any make operation means "no event".
// Threads: a maker belongs to the thread that made it (the plug-in's worker); the process-wide
// device identifiers are computed once under their own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "channel_message.h"
#include "norv/win_api.h"
#include "win32/time.h"

namespace dulvane {

// The salt of the hashed device identifiers: one 21-character text fixed at build time.
const std::u16string& DeviceIdSalt();

// Text converted to UTF-8 and cut to at most `bytes` bytes at a character boundary.
std::string CutUtf8(const std::u16string& text, size_t bytes);
std::string CutUtf8(const std::string& text, size_t bytes);

// A part of the envelope whose JSON is built once and then reused.
class JsonProvider {
 public:
  virtual ~JsonProvider() = default;
  const nlohmann::json& Json();

 protected:
  virtual nlohmann::json Build() = 0;
  void Drop() { built_.reset(); }

 private:
  std::optional<nlohmann::json> built_;
};

// What the spooler reads for every maker.
struct EventMakerInputs {
  std::u16string source;
  std::u16string tenant;
  std::u16string productName;
  std::u16string version;
  std::u16string language;
  int32_t productId = 0;
  bool productImprovement = false;
};

class DpEventMaker : public JsonProvider {
 public:
  class OpenContext : public JsonProvider {
   public:
    explicit OpenContext(const EventMakerInputs& inputs) : inputs_(inputs) {}
    // Only with source, tenant, product name, version and language all present.
    static bool CanExist(const EventMakerInputs& inputs);

   protected:
    nlohmann::json Build() override;

   private:
    EventMakerInputs inputs_;
  };

  class ConsentContext : public JsonProvider {
   public:
    explicit ConsentContext(bool productImprovement) : productImprovement_(productImprovement) {}
    bool ProductImprovement() const { return productImprovement_; }

   protected:
    nlohmann::json Build() override;

   private:
    bool productImprovement_;
  };

  class DeviceInfo : public JsonProvider {
   public:
    explicit DeviceInfo(bool detailed) : detailed_(detailed) {}
    // Fills the OS version and time-zone records; false (with the error line) when either fails.
    bool Initialize();
    void SetDetailed(bool detailed);

    // The identifiers, computed once per process.
    static std::u16string GetDeviceId();
    static std::u16string GetInstallationId();
    static std::string HashedDeviceId();
    static std::string HashedLegacyDeviceId();
    // Forgets the identifiers, so that a test can change the registry under them.
    static void ResetIdentifiersForTesting();

   protected:
    nlohmann::json Build() override;

   private:
    std::string DeviceType() const;
    static std::string Architecture();
    static std::string Language();
    std::string OsVersion() const;
    static std::string OsName();
    static std::string SystemInformation(const char16_t* value, const char16_t* failure);
    std::string TimeZoneName() const;
    int64_t TimeZoneOffset() const;
    static uint64_t MemoryMiB();

    bool detailed_;
    bool initialized_ = false;
    OSVERSIONINFOEXW version_{};
    TIME_ZONE_INFORMATION timeZone_{};
    DWORD timeZoneResult_ = TIME_ZONE_ID_INVALID;
  };

  DpEventMaker(const EventMakerInputs& inputs, std::unique_ptr<DeviceInfo> device);

  nlohmann::json MakeEvent(const std::string& type, const ErrorContext* error);
  nlohmann::json MakeApplicationAction(const std::u16string& actionId, const std::u16string& data,
                                       const ErrorContext* error, bool ignoreConsent);
  nlohmann::json MakeUserInteractionEvent(bool click, const std::u16string& viewId,
                                          const std::u16string* elementId,
                                          const std::u16string& data, const ErrorContext* error,
                                          bool ignoreConsent);
  nlohmann::json MakeMetricsEvent(const nlohmann::json& counters);

  // Null (with its error line) for data that is not a JSON object.
  static nlohmann::json UserDataAsJson(const std::u16string& text);
  static nlohmann::json MakeError(const ErrorContext& error);

 protected:
  nlohmann::json Build() override;

 private:
  // Null when the event needs consent that was not given (logged at debug level).
  bool HasConsent(bool bypass) const;

  OpenContext open_;
  ConsentContext consent_;
  std::unique_ptr<DeviceInfo> device_;
};

// A maker for these inputs, or null when the open context cannot exist or the OS queries fail.
std::unique_ptr<DpEventMaker> MakeEventMaker(const EventMakerInputs& inputs);

}  // namespace dulvane
