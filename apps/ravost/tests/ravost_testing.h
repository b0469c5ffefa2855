// Test support of the uninstaller's dialog tests: the product's customization (the texts of
// "Localization\\Uninstall", colours and images) on a test machine, as the dialogs read it.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <filesystem>
#include <fstream>

namespace ravost_test {

namespace fs = std::filesystem;

// The black border and diagonal break up the plain fill. A one-pixel outline covers one pixel more
// than the size given to drawRect, hence w - 1 and h - 1: a 54 by 48 picture gets its border on
// columns 0 and 53 and rows 0 and 47.
inline void WritePicture(const fs::path& path, int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  QPainter painter(&image);
  painter.setPen(QColor(0, 0, 0));
  painter.drawRect(0, 0, w - 1, h - 1);
  painter.drawLine(0, 0, w - 1, h - 1);
  // Painting ends here so that the image is no longer in use by the painter when it is saved.
  painter.end();
  image.save(QString::fromStdString(path.string()), "PNG");
}

// Writes the customization file and its images below the machine root.
inline void WriteCustomization(const fs::path& root) {
  const fs::path folder = root / "drive_c/Program Files/Norvane/Customization";
  fs::create_directories(folder);
  // Walks up from Customization through Norvane to Program Files and stops before drive_c, whose
  // mode stays as it is. The explicit 0755 does not depend on the umask, so a dialog run under
  // another uid can enter the folders.
  for (fs::path p = folder; p != root / "drive_c"; p = p.parent_path())
    fs::permissions(p, fs::perms(0755));
  // The stream is a temporary: the file is closed at the end of this statement, before its mode is
  // set.
  std::ofstream(folder / "100.txt")
      << "[Localization\\Uninstall]\n"
         "Title=Uninstall Norvane Endpoint\n"
         "BannerConfirm=Remove the protection?\n"
         "TextConfirm=Your computer will no longer be protected once the product is removed.\n"
         "TextAskPassword=Your administrator protects this product with a password. Enter it "
         "to remove the product.\n"
         "PasswordLabel=Password:\n"
         "ButtonUninstall=Uninstall\n"
         "ButtonClose=Close\n"
         "BannerUninstallationDisabled=Uninstallation is turned off\n"
         "TextUninstallationDisabled=Your administrator does not allow removing the product "
         "from this computer.\n"
         "ButtonUninstallationDisabledClose=Close\n"
         "InvalidPassword=The password is not correct.\n"
         "[@Style]\n"
         "C2=#1F5FA8\n"
         "C7=#3A7BD5\n"
         "IMAGE_STATUS_INFO=C:\\Images\\info.png\n"
         "IMAGE_STATUS_ERROR=C:\\Images\\error.png\n"
         "TITLE_BAR_ICON=C:\\Images\\info.png\n";
  fs::permissions(folder / "100.txt", fs::perms(0644));
  fs::create_directories(root / "drive_c/Images");
  WritePicture(root / "drive_c/Images/info.png", 54, 48, QColor(40, 120, 200));
  WritePicture(root / "drive_c/Images/error.png", 54, 48, QColor(200, 40, 40));
  fs::permissions(root / "drive_c/Images", fs::perms(0755));
}

}  // namespace ravost_test
