/*
 * Builds the surroundings the notifier tests run in and reads back what the notifier left there.
 * The setup half writes the customization and the template with root-only write access, makes the
 * pages folder and maps the libraries. The reading half lists the pages and fetches the events
 * through the real client library. Windows paths go through Posix() before the file system is
 * touched, so PrepareUpdateMessages() has to run before a notifier is expected to make a page.
 */
#include "notifier_testing.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "hollin_api.h"
#include "win32/path.h"
#include "win32/wts.h"

namespace corlith_test {

namespace fs = std::filesystem;

const char kCustomization[] =
    "[Localization\\UpdateFlyer]\n"
    "Title=Product updated\n"
    "Content=Version %VERSION% is installed (%VERSION%).\n"
    "Details=Show details\n"
    "[Localization\\Customizable\\Strings]\n"
    "ProductName=Vessa Protect\n"
    "[@Style]\n"
    "UPDATE_MESSAGE=C:\\Program Files\\Norvane\\Customization\\update.html\n";

// The template written by PrepareUpdateMessages() with both placeholders replaced; the two texts
// have to change together.
const char kPageText[] =
    "<html><img src=\"C:/ProgramData/Norvane/latebound/logo.png\">"
    "<a href=\"C:/ProgramData/Norvane/latebound/help\">help</a></html>";

fs::path Posix(const std::u16string& windowsPath) {
  // A path that can't be mapped gives an empty one, not an error.
  auto path = win32::ToPosixPath(windowsPath);
  return path ? *path : fs::path();
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAdminFile(const std::u16string& windowsPath, const std::string& text) {
  fs::path file = Posix(windowsPath);
  fs::create_directories(file.parent_path());
  // Sets the mode of every folder from the file's own up to the drive, whatever the umask made of
  // them: for the template that is Customization, Norvane and Program Files. It stops at drive_c,
  // so folders outside the test drive keep their modes.
  for (fs::path p = file.parent_path(); p.has_relative_path() && p != p.parent_path();
       p = p.parent_path()) {
    if (p.filename() == "drive_c") break;
    ::chmod(p.c_str(), 0755);
  }
  // The temporary stream closes at the end of this statement, so the text is complete on disk
  // before anything reads it.
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), 0644);
}

void WriteCustomization(const std::string& text) {
  WriteAdminFile(u"C:\\Program Files\\Norvane\\Customization\\100.txt", text);
}

void PrepareUpdateMessages() {
  WriteCustomization(kCustomization);
  WriteAdminFile(kTemplate,
                 "<html><img src=\"{$LATEBOUND_PATH}/logo.png\">"
                 "<a href=\"{$LATEBOUND_PATH}/help\">help</a></html>");
  fs::create_directories(PagesFolder());
  ::chmod(PagesFolder().c_str(), 0755);
}

fs::path PagesFolder() { return Posix(u"C:\\ProgramData\\Norvane\\Halvrin\\UpdateMessages"); }

std::vector<fs::path> Pages() {
  std::vector<fs::path> pages;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. The order of
  // the entries is unspecified.
  for (const auto& entry : fs::directory_iterator(PagesFolder(), ec)) pages.push_back(entry.path());
  return pages;
}

void MapNotifierLibraries() {
  for (const auto& [name, path] :
       std::vector<std::pair<std::u16string, std::string>>{{u"Bexlo.dll", BEXLO_PATH},
                                                           {u"Brenlow.dll", BRENLOW_PATH},
                                                           {u"Marrick.dll", MARRICK_PATH},
                                                           {u"Hollin_32.dll", HOLLIN_32_PATH},
                                                           {u"Ostrel_32.dll", OSTREL_32_PATH}})
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, path));
}

host_test::Registration EventsStoreRegistration(const std::u16string& dllName) {
  host_test::Registration events;
  events.key = u"Vendrel";
  events.name = u"Vendrel";
  events.dllName = dllName;
  events.strings[u"DataPath"] = kEventsDataPath;
  events.dependOnModules = {u"100\\Zendra"};
  return events;
}

nlohmann::json EventsForAllUsers() {
  events_test::HollinApi api(HOLLIN_32_PATH);
  EXPECT_TRUE(api.ok);
  NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
  char* text = nullptr;
  size_t length = 0;
  nlohmann::json events = nlohmann::json::array();
  // The text belongs to the caller and is freed once parsed. If the read fails, the result stays
  // an empty array.
  if (api.GetEvents(list, 0, 0, &text, &length) == 0 && text != nullptr) {
    events = nlohmann::json::parse(text)["list"];
    api.FreeString(text);
  }
  api.CloseList(list);
  return events;
}

DWORD LogonNotifiedUser() {
  DWORD session = 0;
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(win32::wts::Logon(kNotifiedUser, std::nullopt, &session), ERROR_SUCCESS);
  return session;
}

}  // namespace corlith_test
