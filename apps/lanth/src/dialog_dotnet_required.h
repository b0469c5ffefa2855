// DialogDotNetRequired: tells the user that a product window needs a newer .NET Framework, with a
// link to the help page when it can be installed on this system. Texts, colours and images come
// from the customization reader. Belongs to the thread that runs the QApplication.
#pragma once

#include <string>

#include "norvui/customization_texts.h"
#include "norvui/norvui.h"

class DialogDotNetRequired : public NorvUI::Dialog {
 public:
  static constexpr int kTemplate = 101;

  DialogDotNetRequired(std::u16string command, bool installable);
  ~DialogDotNetRequired() override;

  BOOL OnInitDialog() override;
  NorvUI::LRESULT OnCommand(int id, int code, NorvUI::HWND control) override;
  // Loads the customization reader and runs the dialog modally without owner; 2 when the reader
  // cannot be loaded.
  virtual NorvUI::INT_PTR DoModal();

  static const NorvUI::Module& Templates();

 private:
  std::u16string command_;
  bool installable_;
  std::u16string helpLink_;
  NorvUI::Font body_{12, 400};
  NorvUI::Font banner_{16, 600};
  NorvUI::HICON icon_ = nullptr;
  NorvUI::Image image_;
  NorvUI::TextBlock bannerText_;
  NorvUI::TextBlock message_;
  NorvUI::StaticLink link_;
  NorvUI::Button close_;
};
