// Test support for the update notification on a test machine: the installation's customization
// (the customization reader's file naming the update page's template), the folder the pages go
// to, the libraries the notifier and the telemetry bind, the events store Vendrel's registration,
// a user session to show the flyer in, and reading back the pages and the events every user sees.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "win32/base.h"

namespace corlith_test {

// The account of the user session the flyer is shown in.
constexpr uid_t kNotifiedUser = 65534;
constexpr char16_t kEventsDataPath[] = u"C:\\ProgramData\\Norvane\\Events";
constexpr char16_t kTemplate[] = u"C:\\Program Files\\Norvane\\Customization\\update.html";
// The customization of the installation: flyer texts, product name and the page's template.
extern const char kCustomization[];
// The page that template gives on this machine.
extern const char kPageText[];

std::filesystem::path Posix(const std::u16string& windowsPath);
std::string FileText(const std::filesystem::path& path);
// A file of root's in folders of root's, none writable by another account.
void WriteAdminFile(const std::u16string& windowsPath, const std::string& text);
void WriteCustomization(const std::string& text);
// The customization above, its template (with latebound-folder placeholders) and the folder the
// installation makes for the pages.
void PrepareUpdateMessages();
std::filesystem::path PagesFolder();
std::vector<std::filesystem::path> Pages();

// Brenlow, Marrick, Hollin_32, Ostrel_32 and the messaging library in the delay-load map.
void MapNotifierLibraries();
// The events store Vendrel (its shared object's Windows path), to be hosted beside the store.
host_test::Registration EventsStoreRegistration(const std::u16string& dllName);
// The events every user sees, read through the events client.
nlohmann::json EventsForAllUsers();
// Logs the notified user on; the session id.
DWORD LogonNotifiedUser();

}  // namespace corlith_test
