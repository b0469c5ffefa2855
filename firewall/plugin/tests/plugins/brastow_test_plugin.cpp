// Brastow with delegates of the tests' own, built as two plug-ins: BrastowRecording, whose applier
// and automatic selection write every change they receive to the plug-in's log, and
// BrastowFailing, whose applier fails to start and, when it is dropped, logs whether the provider
// it was given still holds a store handle.
#include <memory>
#include <string>
#include <utility>

#include "fw_hoster_plugin.h"
#include "norv/logging/log_message.h"

namespace {

using norv::logging::LogMessage;

class RecordingWinFW : public WinFW {
 public:
  void onFWSettingChanged(const std::u16string& key) override {
    LogMessage(kLevelInfo, u"RecordingDelegate") << "WinFW got [" << key << "]";
  }
  bool start(std::shared_ptr<FWSettings>) override {
    LogMessage(kLevelInfo, u"RecordingDelegate") << "WinFW started";
    return true;
  }
};

class RecordingSelection : public AutomaticProfileSelection {
 public:
  using AutomaticProfileSelection::AutomaticProfileSelection;
  void onFWSettingChanged(const std::u16string& key) override {
    LogMessage(kLevelInfo, u"RecordingDelegate") << "AutomaticProfileSelection got [" << key << "]";
  }
};

class FailingWinFW : public WinFW {
 public:
  ~FailingWinFW() override {
    if (provider_)
      LogMessage(kLevelInfo, u"FailingWinFW")
          << "Provider handles open: " << provider_->handlesOpenForTesting();
  }
  bool start(std::shared_ptr<FWSettings> settings) override {
    provider_ = std::move(settings);
    return false;
  }

 private:
  std::shared_ptr<FWSettings> provider_;
};

class TestPlugin : public FWHosterPlugin {
 public:
  std::shared_ptr<WinFW> createWinFW() override {
#if BRASTOW_FAILING_APPLIER
    return std::make_shared<FailingWinFW>();
#else
    return std::make_shared<RecordingWinFW>();
#endif
  }
  std::shared_ptr<AutomaticProfileSelection> createAutomaticProfileSelection(
      std::shared_ptr<FWSettings> settings,
      std::shared_ptr<NetworkSettings> networkSettings) override {
    return std::make_shared<RecordingSelection>(std::move(settings), std::move(networkSettings));
  }
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(TestPlugin)
