// DialogRestart: asks the logged-on user to restart the computer. It names the restart type's
// reason, shows the time left until a forced restart, and offers to restart now or, when
// postponing is allowed, later after a chosen period. Every text, colour and image comes from the
// customization reader. Results: 1 restart now, 2 later (PostponeMinutes then tells how long),
// -1 the dialog could not be created. Belongs to the thread that runs the QApplication.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "norvui/customization_texts.h"
#include "norvui/norvui.h"

class DialogRestart : public NorvUI::Dialog {
 public:
  static constexpr int kTemplate = 103;
  static constexpr int kCountdownTimer = 1;

  // `now` gives the current time in seconds since 1970 (the countdown's clock).
  DialogRestart(int typeIndex, CustomizationTexts& texts, std::function<int64_t()> now);
  ~DialogRestart() override;

  NorvUI::LRESULT HandleMessage(UINT message, NorvUI::WPARAM wparam,
                                NorvUI::LPARAM lparam) override;
  BOOL OnInitDialog() override;
  NorvUI::LRESULT OnCommand(int id, int code, NorvUI::HWND control) override;
  void OnDestroy() override;

  // Modal from template 103, without owner.
  virtual NorvUI::INT_PTR Show();
  virtual void SetPostponeAllowed(bool allowed);
  virtual void SetForceAt(int64_t time);
  virtual void OnTimer(NorvUI::UINT_PTR id);

  int PostponeMinutes() const { return postponeMinutes_; }

  static const NorvUI::Module& Templates();

 private:
  void Relayout(bool countdownShown);
  void UpdateCountdown();
  void ProcessDetailsCommand();

  int typeIndex_;
  CustomizationTexts& texts_;
  std::function<int64_t()> now_;
  NorvUI::Font body_{12, 400};
  NorvUI::Font banner_{16, 600};
  NorvUI::Font time_{12, 700};
  NorvUI::HICON icon_ = nullptr;
  NorvUI::Image image_;
  NorvUI::TextBlock bannerText_;
  NorvUI::TextBlock message_;
  NorvUI::TextBlock timeLeft_;
  NorvUI::StaticLink details_;
  NorvUI::TextBlock label_;
  NorvUI::Combobox choice_;
  NorvUI::Button restart_;
  NorvUI::Button later_;
  bool postponeAllowed_ = true;
  int postponeMinutes_ = 5;
  int64_t forceAt_ = 0;
  int64_t lastShown_ = -1;
  std::u16string countdownTemplate_;
};
