// The clearing tool's one window: asks whether to clear every event, with texts, colours, the
// status image and the title-bar icon of the product's customization, and deletes all events
// through the events client library once the user said Yes. Not thread-safe: lives on the
// program's main thread, which runs the window.
#pragma once

#include "norvui/norvui.h"

class ConfirmationDialog : public NorvUI::Dialog {
 public:
  static constexpr int kTemplateId = 103;
  static constexpr int kYes = 1;
  static constexpr int kNo = 2;
  static constexpr int kDescription = 1002;
  static constexpr int kStatusImage = 1001;

  ConfirmationDialog();
  ~ConfirmationDialog() override;

  // The dialog template of the tool (resource 103).
  static const NorvUI::Module& Templates();

  // Binds the events client library, then the customization reader; false (logged) at the first
  // that cannot be loaded.
  static bool DelayLoad();
  // Deletes every event; false (logged with the store's reason) when the deletion failed.
  static bool ClearEvents();

  BOOL OnInitDialog() override;
  NorvUI::LRESULT OnDrawItem(NorvUI::WPARAM wparam, NorvUI::LPARAM lparam) override;

 private:
  NorvUI::Button yes_;
  NorvUI::Button no_;
  NorvUI::Font textFont_{12, 400};
  NorvUI::Font buttonFont_{12, 600};
  NorvUI::Image statusImage_;
  NorvUI::HICON titleBarIcon_ = nullptr;
};
