/*
 * Turns one finished scan into an HTML page and a JSON summary, and keeps the report folder from
 * growing without limit. Write drives it all: it offers the summary to the data pipeline, has
 * BuildPage assemble the page in memory, encodes it once and stores the same bytes under a fixed
 * and a time-stamped name. Folder, file names, folder check and task name are virtual, so the
 * scheduled variant changes those and inherits the rest. Texts from the reader are cached for the
 * object's life, exclusions come from a weakly held settings controller, and the engine list and
 * the published report URL travel through the data peer. Initialize declares the URL variable that
 * Write sets, so it belongs before the first Write.
 */
#include "scanner/report/ods_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "norv/build_stamp.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "scanner/client_libraries.h"
#include "scanner/report/task_scheduler_api.h"
#include "scanner/system_lookups.h"
#include "scanner/ui/variables.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/trusted_folder.h"

namespace tavrel::imports {
NORV_DELAY_IMPORT(kOstrel,
                  int(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                      const char16_t*),
                  TolmDpApi_TelemetrySendWithAgentIDAndToken);
}  // namespace tavrel::imports

namespace {

constexpr char kReportSection[] = "@Localization\\AntiVirus\\ScanReport";
constexpr char kAntiVirusSection[] = "@Localization\\AntiVirus";
constexpr char kIconUrl[] =
    "file:///C:/ProgramData/Norvane/latebound/200/Customization/graphics/icons/ico_all.ico";
// Special-folder ids: the machine's common and the user's local application data.
constexpr int kCommonAppData = 0;
constexpr int kLocalAppData = 9;

// Puts `text` in as it is, so ready markup can be nested; anything from outside must go through
// Escape first. A null `cls` leaves the class attribute out, and `lf` ends the element with a line
// feed.
QString Element(const QString& text, const char* tag, const char* cls, bool lf) {
  QString out = QLatin1Char('<') + QLatin1String(tag);
  if (cls != nullptr) out += QStringLiteral(" class=\"") + QLatin1String(cls) + QLatin1Char('"');
  out += QLatin1Char('>') + text + QStringLiteral("</") + QLatin1String(tag) + QLatin1Char('>');
  if (lf) out += QLatin1Char('\n');
  return out;
}

// Opens an element that the caller must close with End and the same tag, innermost first; nothing
// checks the nesting.
QString Start(const char* tag, const char* cls = nullptr) {
  QString out = QLatin1Char('<') + QLatin1String(tag);
  if (cls != nullptr) out += QStringLiteral(" class=\"") + QLatin1String(cls) + QLatin1Char('"');
  return out + QStringLiteral(">\n");
}

QString End(const char* tag) {
  return QStringLiteral("</") + QLatin1String(tag) + QStringLiteral(">\n");
}

// Neither argument is escaped here. The URL stands between double quotes, so an unescaped quote in
// it would end the attribute early; BuildPage passes it through Escape.
QString Link(const QString& content, const QString& url, const char* cls) {
  QString out = QStringLiteral("<a href=\"") + url + QLatin1Char('"');
  if (cls != nullptr) out += QStringLiteral(" class=\"") + QLatin1String(cls) + QLatin1Char('"');
  return out + QLatin1Char('>') + content + QStringLiteral("</a>\n");
}

// Judges one UTF-16 unit at a time, so each half of a surrogate pair counts as not printable and
// quotedList replaces a pair with two underscores.
bool Printable(QChar c) {
  switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
      return false;
    default:
      return true;
  }
}

// The year the program was built: the last four characters of the compiler's build date.
QString BuildYear() {
  // The date text must have at least four characters, otherwise the pointer would start before it.
  const char* date = norv::BuildDate();
  return QString::fromLatin1(date + std::strlen(date) - 4, 4);
}

int64_t FileTimeSeconds(const FILETIME& time) {
  // A FILETIME counts 100-nanosecond ticks since the start of 1601, split into two 32-bit halves;
  // the high half is widened before the shift so that its bits are not lost.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // Ten million ticks make a second, and 11644473600 seconds lie between 1601 and 1970. So
  // 116444736000000000 ticks give 11644473600 - 11644473600 = 0, the start of Unix time.
  return ticks / 10000000 - 11644473600LL;
}

// The pointer leads into the text's own buffer and is good only while `text` lives unchanged. A
// temporary argument lasts to the end of the full expression, which is enough for a call such as
// DeleteFileW(Wide(a + b)) but not for keeping the pointer.
const char16_t* Wide(const QString& text) {
  return reinterpret_cast<const char16_t*>(text.utf16());
}

// The reference of a character that markup gives a meaning, or null.
const char* MarkupReference(char16_t u) {
  // Both kinds of quote are covered, so an escaped text can stand inside a quoted attribute as
  // well as between tags.
  switch (u) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

// Appends `text` with < > & " ' replaced by their references, copying the runs between them
// whole: the page is built by appending, without a temporary text per part.
void AppendEscaped(QString& out, const QString& text) {
  // `run` marks the first character not yet copied. For the text a&b the loop stops at index 1,
  // appends "a" and the reference, and sets `run` to 2; the append after the loop then adds "b".
  const QChar* run = text.constData();
  const QChar* const end = run + text.size();
  for (const QChar* p = run; p != end; ++p) {
    const char* reference = MarkupReference(p->unicode());
    if (reference == nullptr) continue;
    out.append(run, static_cast<int>(p - run));
    out.append(QLatin1String(reference));
    run = p + 1;
  }
  // Copies what follows the last replaced character, which is the whole text when nothing was
  // replaced.
  out.append(run, static_cast<int>(end - run));
}

// Compares with the ASCII ranges on purpose: a letter test that knows Unicode would let accented
// letters through unencoded.
bool Unreserved(char16_t u) {
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
         u == '.' || u == '_' || u == '~';
}

// Appends `text` as QUrl::toPercentEncoding writes it (UTF-8, every byte but the unreserved
// characters as %XX with capital hex digits), without the two temporary arrays. A text with a
// surrogate takes QUrl's own way, so that pairs and lone halves come out exactly as there.
void AppendPercentEncoded(QString& out, const QString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); })) {
    out += QString::fromLatin1(QUrl::toPercentEncoding(text));
    return;
  }
  auto byte = [&out](unsigned b) {
    // The high four bits give the first digit and the low four the second, so 0xe9 becomes %E9.
    const QChar encoded[3] = {QLatin1Char('%'), QLatin1Char(kHex[b >> 4]),
                              QLatin1Char(kHex[b & 0xf])};
    out.append(encoded, 3);
  };
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // Surrogates were handled above, so each unit here is a whole code point below 0x10000 and
    // needs at most three UTF-8 bytes.
    if (u < 0x80) {
      if (Unreserved(u))
        out += c;
      else
        byte(u);
    } else if (u < 0x800) {
      // For example U+00E9: 0xc0 | 3 is 0xc3 and 0x80 | 0x29 is 0xa9, written as %C3%A9.
      byte(0xc0 | (u >> 6));
      byte(0x80 | (u & 0x3f));
    } else {
      // For example U+20AC: the three parts are 0x2, 0x02 and 0x2c, which give 0xe2, 0x82 and
      // 0xac, written as %E2%82%AC.
      byte(0xe0 | (u >> 12));
      byte(0x80 | ((u >> 6) & 0x3f));
      byte(0x80 | (u & 0x3f));
    }
  }
}

}  // namespace

// `path` names the report file, not the folder: the part before the last backslash is what gets
// made. A path without a backslash, or with its only one at the start, names no folder and is
// refused.
bool OdsReportFile::EnsureFolderExists(const QString& path) {
  const int slash = path.lastIndexOf(QLatin1Char('\\'));
  if (slash <= 0) return false;
  const QString folder = path.left(slash);
  DWORD attributes = GetFileAttributesW(Wide(folder));
  // When something is already there nothing is created; a plain file that bears the folder's name
  // gives false.
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Every missing folder on the way, from the drive down.
  int from = folder.indexOf(QLatin1Char('\\'));
  // For C:\A\B, `from` is 2 and `next` is 4, so C:\A is tried first; then `next` is -1 and the
  // whole folder is tried, and `from` becomes -1, which ends the loop. The part before the first
  // backslash is not tried by itself.
  while (from >= 0) {
    const int next = folder.indexOf(QLatin1Char('\\'), from + 1);
    const QString part = next < 0 ? folder : folder.left(next);
    if (GetFileAttributesW(Wide(part)) == INVALID_FILE_ATTRIBUTES)
      CreateDirectoryW(Wide(part), nullptr);
    from = next;
  }
  // The results of the single creations are not looked at; this last test decides. It also covers
  // the case that another process made one of the folders in the meantime.
  attributes = GetFileAttributesW(Wide(folder));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The reader is owned, and may be null, which gives empty texts. The peer is a plain pointer used
// without a null check, so it must outlive the report. The controller is held weakly, so a report
// does not keep the settings alive.
OdsReport::OdsReport(std::unique_ptr<ILocalizationReader> reader, IDataPeer* dataPeer,
                     const std::shared_ptr<Controller>& controller)
    : DataPeerUser(dataPeer),
      peer_(dataPeer),
      reader_(std::move(reader)),
      controller_(controller) {}

OdsReport::~OdsReport() = default;

void OdsReport::Initialize() { peer_->DeclareVariable(VariableIdentifier(tavrel::ui::kReportUrl)); }

// Most texts hold nothing to replace, and for those the shared text is handed back without
// building a new one. The 16 extra characters are only a starting reserve; the text grows when it
// needs more.
QString OdsReport::Escape(const QString& text) {
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return MarkupReference(c.unicode()); }))
    return text;
  QString out;
  out.reserve(text.size() + 16);
  AppendEscaped(out, text);
  return out;
}

// Full encoding writes a space as %20, for example, but an ampersand may stay as it is, so the
// result still needs Escape before it goes into an attribute, as BuildPage does with the style
// sheet's URL.
QString OdsReport::LocalFileUrl(const QString& windowsPath) {
  if (windowsPath.isEmpty()) return QString();
  const auto posix = win32::ToPosixPath(windowsPath.toStdU16String());
  if (!posix) return QString();
  return QUrl::fromLocalFile(QString::fromStdString(posix->string())).toString(QUrl::FullyEncoded);
}

QString OdsReport::GetStyleSheetUrl() {
  QString path = GetInstallPath();
  if (!path.isEmpty() && !path.endsWith(QLatin1Char('\\'))) path += QLatin1Char('\\');
  return LocalFileUrl(path + QStringLiteral("ui\\scan_report.css"));
}

bool OdsReport::FileExists(const QString& path) {
  return !path.isEmpty() && GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
}

// Both path methods build on this folder, and Write takes the folder to create and to tidy from
// those paths, so a changed folder carries through to all of these steps.
QString OdsReport::ReportFolder() {
  return QString::fromStdU16String(NorvPath::GetSpecialFolder(kLocalAppData)) +
         QStringLiteral("\\Norvane\\Antivirus\\ScanningReports");
}

QDateTime OdsReport::LocalNow() { return QDateTime::currentDateTime(); }

// The fixed name has no underscore after "report", so it does not match the pattern in
// RemoveOldReports and the latest report is not counted or deleted there.
QString OdsReport::GetLatestReportPath() {
  return ReportFolder() + QStringLiteral("\\scan_report.html");
}

// In the format MM is the month and mm the minute, and hyphens stand in for the colons a Windows
// file name cannot hold. Write cuts the last five characters to number a taken name, so the
// extension must stay five characters long. Each call reads the clock again.
QString OdsReport::GetNewReportPath() {
  return ReportFolder() + QStringLiteral("\\scan_report") +
         LocalNow().toString(QStringLiteral("_yyyy.MM.dd_HH-mm-ss")) + QStringLiteral(".html");
}

QString ScheduledScanningOdsReport::ReportFolder() {
  return QString::fromStdU16String(NorvPath::GetSpecialFolder(kCommonAppData)) +
         QStringLiteral("\\Norvane\\Antivirus\\ScheduledScanReports");
}

// As with the manual report, the missing underscore after "report" keeps this file out of the
// clean-up.
QString ScheduledScanningOdsReport::GetLatestReportPath() {
  return ReportFolder() + QStringLiteral("\\scheduled_scan_report.html");
}

QString ScheduledScanningOdsReport::GetNewReportPath() {
  return ReportFolder() + QStringLiteral("\\scheduled_scan_report") +
         LocalNow().toString(QStringLiteral("_yyyy.MM.dd_HH-mm-ss")) + QStringLiteral(".html");
}

// Replaces the base method altogether instead of adding to it. On false, Write skips both the file
// and the clean-up of old reports for that path.
bool ScheduledScanningOdsReport::EnsureFolderExists(const QString& path) {
  const int slash = path.lastIndexOf(QLatin1Char('\\'));
  if (slash <= 0) return false;
  const auto posix = win32::ToPosixPath(path.left(slash).toStdU16String());
  if (!posix) return false;
  std::string refusal;
  win32::trusted::FolderOptions options;
  // The owner may change the folder; everyone else may list and enter it, which is what reading
  // the reports takes.
  options.mode = 0755;
  // The open descriptor serves only as a yes; it is closed again at once. A negative value means a
  // refusal, whose reason goes to the log, because Write itself does not report why a file is
  // missing.
  const int fd = win32::trusted::OpenTrustedFolder(*posix, options, &refusal);
  if (fd < 0) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: The report folder is refused: %s",
                       "ScheduledScanningOdsReport::EnsureFolderExists", refusal.c_str());
    return false;
  }
  ::close(fd);
  return true;
}

// The cache compares the addresses of the keys, not their letters, so a key must be a string
// literal or otherwise outlive the report; a reused buffer would bring back the wrong text. Two
// copies of one literal merely cost a second lookup. The text goes into the page as the reader
// gives it, except where the caller escapes it.
QString OdsReport::Text(const char* key) {
  // Each key is looked up once per report: the infection lines repeat a few texts many times.
  auto known = texts_.find(key);
  if (known != texts_.end()) return known->second;
  const QString text =
      reader_ ? reader_->GetLocalizationString(QLatin1String(key), QLatin1String(kReportSection))
              : QString();
  // An empty text is remembered too, so a key without a text is not looked up again for every
  // infection.
  texts_.emplace(key, text);
  return text;
}

// Makes sure that a blank parts the label from the value after it, whether or not the translation
// ends with one. An empty text becomes a single blank.
QString OdsReport::Label(const char* key) {
  QString text = Text(key);
  if (!text.endsWith(QLatin1Char(' '))) text += QLatin1Char(' ');
  return text;
}

// Text returns a copy, so the replacement leaves the %1 in the cached text for the next count.
QString OdsReport::CountText(const char* key, qint64 n) {
  return Text(key).replace(QStringLiteral("%1"), QString::number(n));
}

// Appends to `list` from three settings in turn and returns false, with the list untouched, only
// when the controller is gone; true with nothing appended means that there are no exclusions. Each
// setting is loaded just before it is read, and the two calls must stay paired.
bool OdsReport::ReadExclusions(QStringList* list) {
  // The locked pointer keeps the controller alive until all three lists are read.
  std::shared_ptr<Controller> controller = controller_.lock();
  if (!controller) return false;
  auto& group = controller->Get().internal.app_and_file_control;
  group.excluded_paths.Load();
  // Entries of any type other than "file" are left out.
  for (const Settings::ExcludedObject& item : group.excluded_paths.Get())
    if (item.type == u"file") list->append(QString::fromStdU16String(item.path));
  group.excluded_paths_by_admin.Load();
  for (const std::u16string& path : group.excluded_paths_by_admin.Get())
    list->append(QString::fromStdU16String(path));
  group.manual_excluded_objects_enabled.Load();
  // The manual objects count only while their own switch is on; the two lists above have no such
  // switch here.
  if (group.manual_excluded_objects_enabled.Get()) {
    group.manual_excluded_objects.Load();
    for (const Settings::ExcludedObjectArrayItem& item : group.manual_excluded_objects.Get())
      list->append(QString::fromStdU16String(item.object));
  }
  return true;
}

// With `reportOnly` the page says that cleaning was skipped and carries no action marks. `cleaner`
// may be null, which leaves out the restart notice. Sections are appended in page order, and each
// closes the elements it opened.
QString OdsReport::BuildPage(const ReportedScan& task, const ReportedCleaner* cleaner,
                             bool reportOnly) {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Writing report", "OdsReport::WriteReportHeader");
  QString page;
  // A reserve, not a limit: 10 infections give 4096 + 2560 = 6656 characters up front, and a
  // longer page simply grows.
  page.reserve(4096 + task.GetInfectionTotal() * 256);
  page += QStringLiteral("<html lang=\"") + Escape(GetLanguage()) + QStringLiteral("\">\n");
  page += Start("head");
  page +=
      QStringLiteral("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\">\n");
  page += Element(Text("report_header_title"), "title", nullptr, false) + QLatin1Char('\n');
  page += QStringLiteral("<link rel=\"shortcut icon\" href=\"") + QLatin1String(kIconUrl) +
          QStringLiteral("\"/>\n");
  page += QStringLiteral("<link rel=\"stylesheet\" type=\"text/css\" href=\"") +
          Escape(GetStyleSheetUrl()) + QStringLiteral("\" charset=UTF-8>\n");
  page += End("head");
  page += Start("body") + Start("div", "wrapper");

  // Title section.
  page += Start("div", "title_section");
  page += Element(Text("report_header_title"), "h1", "pagetitle", true);
  page += Start("ul", "title_data");
  {
    const QLocale locale;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(task.GetStartTimeSeconds());
    const QDateTime end = QDateTime::fromSecsSinceEpoch(task.GetEndTimeSeconds());
    QString when = locale.toString(start, QLocale::LongFormat) + QStringLiteral(" - ");
    // The end date is shown only when the scan ran past local midnight; otherwise the end time
    // alone follows the dash.
    when += start.date() == end.date() ? locale.toString(end.time(), QLocale::LongFormat)
                                       : locale.toString(end, QLocale::LongFormat);
    page += Element(Escape(when), "li", "scanning_time", true);
  }
  // The scan as a whole: a scheduled scan of the fixed drives is one part of its own kind in a
  // task of listed targets.
  const int kind = task.GetTaskTargetKind();
  // The three tests exclude one another; a kind that matches none leaves the label alone on its
  // line.
  QString type = Label("scan_type");
  if (kind == ManualScanningTask::kSystemScan) type += Text("scan_system");
  if (kind == ManualScanningTask::kListedTargets) type += Text("scan_target");
  if (kind == ManualScanningTask::kWholeComputer) type += Text("scan_full_computer");
  page += Element(type, "li", nullptr, true);
  // Takes the list by value, because it replaces characters and sorts. The entries b, an empty one
  // and a give "a", "b" after the plural label; one usable entry takes the singular label, and
  // none gives an empty text, which listLine drops.
  auto quotedList = [&](QStringList list, const char* singular, const char* plural) {
    for (QString& item : list)
      for (QChar& c : item)
        if (!Printable(c)) c = QLatin1Char('_');
    // Sorting follows the replacement, so the order is that of the texts as shown.
    std::sort(list.begin(), list.end());
    QString joined;
    int count = 0;
    for (const QString& item : list) {
      // Empty entries are passed over without being counted, so they affect neither the commas nor
      // the choice between singular and plural.
      if (item.isEmpty()) continue;
      if (count++ > 0) joined += QStringLiteral(", ");
      joined += QLatin1Char('"') + Escape(item) + QLatin1Char('"');
    }
    if (count == 0) return QString();
    return (count == 1 ? Label(singular) : Label(plural)) + joined;
  };
  // An empty text from quotedList ends up here as no line at all, so the page has no bare label.
  auto listLine = [&](const QString& text) {
    if (!text.trimmed().isEmpty()) page += Element(text, "li", nullptr, true);
  };
  if (kind == ManualScanningTask::kListedTargets && task.HasParts())
    listLine(quotedList(task.GetFirstPartTargets(), "target", "targets"));
  QStringList exclusions;
  if (ReadExclusions(&exclusions)) listLine(quotedList(exclusions, "exclusion", "exclusions"));
  page += End("ul") + End("div");

  // Results section.
  const int total = task.GetInfectionTotal();
  const bool aborted = task.GetResult() == ScanningTask::kCancelled;
  page += Start("div", "results");
  page += Element(Text("results_header"), "h2", nullptr, true);
  page += Start("ul", "results_data");
  page += Element(Label("scanned_items") + QString::number(task.GetScannedItems()), "li", nullptr,
                  true);
  // Finds take precedence over the cancellation: a cancelled scan with 3 finds shows the count
  // with the cancelled note in brackets, and one without finds shows the note alone.
  if (total > 0) {
    QString line = Label("malware_found") + QString::number(total);
    if (aborted) line += QStringLiteral(" (") + Text("scan_aborted") + QLatin1Char(')');
    page += Element(line, "li", "malware_found_count", true);
  } else if (aborted) {
    page += Element(Text("scan_aborted"), "li", "scan_aborted", true);
  } else {
    page += Element(Text("no_malware"), "li", "no_malware_found_count", true);
  }
  if (reportOnly)
    page += Element(Text("user_skipped_cleaning"), "li", "user_skipped_cleaning", true);
  page += End("ul") + End("div");

  // Infections section.
  page += Start("div", "infections");
  page += Element(Text("details_header"), "h2", nullptr, true);
  // This is only the front part of each description link; the encoded infection name is appended
  // to it below. It is escaped once here, before the loop.
  const QString descriptionUrl =
      Escape(reader_ ? reader_->GetLocalizationString(QStringLiteral("descriptionUrl"),
                                                      QLatin1String(kAntiVirusSection))
                     : QString());
  // The action mark of an object: its text depends only on the action, the object's kind and
  // whether the removal failed, so each mark is made once per report.
  std::map<std::tuple<int, bool, bool>, QString> marks;
  // Returns a reference into `marks`. Inserting into a std::map does not move its entries, so the
  // pointers handed to objectLine stay good while further marks are made.
  auto mark = [&](const Infection& f, int objectKind) -> const QString& {
    // Values 0 and 1 do not count as a failed removal. InfectionObject uses the same limit, so
    // page and summary agree.
    const bool failed = f.removalError >= 2;
    const bool registry = objectKind == InfectedObject::kRegistry;
    // The lookup creates an empty entry on first use. A finished mark contains at least its
    // element, so being empty safely means not made yet.
    QString& made = marks[std::make_tuple(f.GetAction(), registry, failed)];
    if (!made.isEmpty()) return made;
    int a = f.GetAction();
    // Whatever was done to a registry object, other than nothing, is worded as cleaning. The class
    // name below still comes from the infection's own action, so a quarantined infection's
    // registry object reads as cleaned but has the quarantine class.
    if (registry && a != 0) a = Infection::kActionClean;
    const char* key = nullptr;
    // Only these three actions have a text for failure. With any other action `key` stays null,
    // and the mark is an element without text whose class ends in _failed.
    if (failed) {
      if (a == Infection::kActionClean) key = "action_failed_clean";
      if (a == Infection::kActionDelete) key = "action_failed_delete";
      if (a == Infection::kActionQuarantine) key = "action_failed_quarantine";
    } else {
      if (a == Infection::kActionNone) key = "action_done_none";
      if (a == Infection::kActionClean) key = "action_done_clean";
      if (a == Infection::kActionDelete) key = "action_done_delete";
      if (a == Infection::kActionQuarantine) key = "action_done_quarantine";
      if (a == Infection::kActionExclude) key = "action_done_exclude";
    }
    made = QStringLiteral("<u class=\"action_");
    AppendEscaped(made, f.GetActionName());
    if (failed) made += QLatin1String("_failed");
    made += QLatin1String("\">");
    if (key != nullptr) made += Text(key);
    made += QLatin1String("</u>");
    return made;
  };
  // One object's line: <ul>, the escaped path (or the system-wide text) with its mark, </ul>.
  auto objectLine = [&](const QString& escapedStart, const QString& path, const QString* marked) {
    // `escapedStart` goes in unchanged and `path` is escaped here, so neither is escaped twice. A
    // null `marked` leaves out the colon and the mark.
    page += QLatin1String("<ul>\n<li class=\"inf_obj\">");
    page += escapedStart;
    AppendEscaped(page, path);
    if (marked != nullptr) {
      page += QLatin1String(": ");
      page += *marked;
    }
    page += QLatin1String("</li>\n</ul>\n");
  };
  const QString systemWide = Escape(Text("sys_inf"));
  for (int i = 0; i < total; ++i) {
    const Infection& f = task.GetInfectionAt(i);
    const QString name = f.GetName();
    page += QLatin1String("<a href=\"");
    page += descriptionUrl;
    // Percent-encoding leaves only letters, digits, the percent sign and - . _ ~, so the name
    // needs no further escaping inside the attribute, unlike the visible copy after it.
    AppendPercentEncoded(page, name);
    page += QLatin1String("\" class=\"malware_info\">");
    AppendEscaped(page, name);
    page += QLatin1String("</a>\n");
    // The list of remedied objects is asked for only when actions are shown and the infection is
    // system-wide. An empty list falls through to the infection's single object.
    const QList<InfectedObject> objects =
        !reportOnly && f.IsSystemWideObject() ? f.GetRemediationObjects() : QList<InfectedObject>();
    if (!objects.isEmpty()) {
      // The mark is chosen per object, since registry objects of the same infection are worded
      // differently from files.
      for (const InfectedObject& o : objects) objectLine(QString(), o.path, &mark(f, o.GetType()));
    } else {
      const InfectedObject& o = f.GetObject();
      const bool system = o.GetType() == InfectedObject::kSystemWide;
      // For a system-wide object the localised text takes the place of the path.
      objectLine(system ? systemWide : QString(), system ? QString() : o.path,
                 reportOnly ? nullptr : &mark(f, o.GetType()));
    }
  }
  if (total == 0) page += Text("no_malware") + QLatin1Char('\n');
  if (cleaner != nullptr && cleaner->IsRestartNeeded())
    page += Element(Text("reboot_needed"), "div", "reboot_needed", true) + QLatin1Char('\n');
  page += End("div");

  // Objects not scanned.
  const CappedErrorList errors = task.GetErrors();
  // Total and count come from the one copy taken above, so the numbers and the list agree even if
  // the task adds errors meanwhile.
  if (errors.GetTotal() > 0) {
    page += Start("div", "not_scanned");
    page += Element(Text("not_scanned_header"), "h2", nullptr, true);
    QString counters = CountText("not_scanned_n", errors.GetTotal());
    // The list is capped while the total goes on counting: with 500 errors of which 100 were kept,
    // the line gives 500 and adds that only the first 100 are listed.
    if (errors.GetTotal() > errors.GetCount())
      counters += QLatin1Char(' ') + CountText("only_first_m_listed", errors.GetCount());
    page += Element(counters, "p", "not_scanned_counters", true);
    page += Element(Text("files"), "p", nullptr, true);
    page += Start("ul", "not_scanned_list");
    for (int i = 0; i < errors.GetCount(); ++i)
      page += Element(Escape(errors.At(i)), "li", nullptr, true);
    page += End("ul");
    page += Start("div", "not_scanned_expl");
    page += Element(Text("not_scanned_expl"), "p", nullptr, true);
    page += Start("ul", "not_scanner_reasons");
    for (const char* key : {"not_scanned_os", "not_scanned_perm", "not_scanned_lock"})
      page += Element(Text(key), "li", nullptr, true);
    page += End("ul") + End("div");
    page += End("div");
  }

  // Information: the engines.
  page += Start("div", "info");
  page += Element(Text("more_info"), "h2", nullptr, true);
  page += Element(Text("engines"), "p", nullptr, true);
  page += Start("ul", "engines");
  // A value that is not set yields an empty list, so the section keeps its heading and shows no
  // engines.
  const QVariantList engines =
      peer_->GetValue(VariableIdentifier(tavrel::ui::kEngines), QVariant()).toList();
  for (int i = 0; i < engines.size(); ++i) {
    const QVariantMap engine = engines[i].toMap();
    const QString name = engine.value(QStringLiteral("name")).toString();
    const int status = engine.value(QStringLiteral("status")).toInt();
    const int engineType = engine.value(QStringLiteral("type")).toInt();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Engine %d: '%s', status=%d",
                       u"OdsReport::GetEnginesStringList", i, Wide(name), status);
    // Every engine is logged above, but only those with status 2 and one of these three types
    // reach the page. A missing field reads as 0 and so fails the test. BuildJsonReport does not
    // filter, so the summary can name more engines than the page.
    if (status != 2 || (engineType != 1 && engineType != 5 && engineType != 8)) continue;
    QString line = Escape(name) + QStringLiteral(": ") +
                   Escape(engine.value(QStringLiteral("ver")).toString());
    const QString date = engine.value(QStringLiteral("db_date")).toString();
    // A date of 0-00-00 is treated like a missing one, and the line ends after the version.
    if (!date.isEmpty() && date != QLatin1String("0-00-00"))
      line += QStringLiteral(", ") + Escape(date);
    page += Element(line, "li", nullptr, true);
  }
  page += End("ul") + End("div");

  // Footer.
  page += Start("div", "copyright_legal");
  // The paragraph is opened and closed by hand because it holds two links besides the text.
  page += QStringLiteral("<p>") + Text("copyr") + BuildYear() + QLatin1Char('\n');
  page += Link(Text("prod_support"), Escape(Text("support_url")), nullptr);
  page += Link(Text("send_sample"), Escape(Text("sample_url")), nullptr);
  page += QStringLiteral("</p>\n");
  page += Element(Text("legal"), "p", nullptr, true);
  page += End("div");
  page += End("div") + End("body") + End("html") + QLatin1Char('\n');
  return page;
}

// Publishes an empty text while there is no latest report, so readers of the variable do not get a
// URL that leads nowhere.
void OdsReport::PublishUrl() {
  const QString latest = GetLatestReportPath();
  peer_->SetValue(VariableIdentifier(tavrel::ui::kReportUrl),
                  FileExists(latest) ? LocalFileUrl(latest) : QString(), 0);
}

// ---- The summary for the data pipeline -------------------------------------------------------

namespace {

// "infection" holds the name of the find and "name" the path of the object; "name" is missing when
// the object has no path.
QJsonObject InfectionObject(const Infection& f) {
  QJsonObject item;
  item.insert(QStringLiteral("infection"), f.GetName());
  item.insert(QStringLiteral("is_system"), f.GetObject().GetType() == InfectedObject::kSystemWide);
  item.insert(QStringLiteral("action"), f.GetActionName());
  item.insert(QStringLiteral("is_failed"), f.removalError >= 2);
  if (!f.GetObject().path.isEmpty()) item.insert(QStringLiteral("name"), f.GetObject().path);
  return item;
}

QJsonArray TextArray(const QStringList& texts) {
  QJsonArray array;
  for (const QString& text : texts) array.append(text);
  return array;
}

}  // namespace

// Values go in unescaped, unlike on the page, because the JSON writer does its own quoting. A scan
// without parts has no targets, infected_objects or skipped_objects keys at all.
QJsonObject OdsReport::BuildJsonReport(const ReportedScan* task) {
  QJsonObject report;
  if (task == nullptr) return report;
  report.insert(QStringLiteral("source"), QStringLiteral("ods"));
  report.insert(QStringLiteral("version"), 1);
  // Each part replaces what the part before set: the summary describes the last part.
  for (const ManualScanningTask* part : task->GetParts()) {
    // Empty targets are dropped as on the page, but order and unprintable characters stay as they
    // were given.
    QStringList targets;
    for (const QString& target : part->GetTargets())
      if (!target.isEmpty()) targets.append(target);
    report.insert(QStringLiteral("targets"), TextArray(targets));
    QJsonArray infected;
    for (const auto& f : part->GetInfections()) infected.append(InfectionObject(*f));
    report.insert(QStringLiteral("infected_objects"), infected);
    QJsonArray skipped;
    const CappedErrorList errors = part->GetErrors();
    // Only the errors that were kept are named; the full total is not part of the summary.
    for (int i = 0; i < errors.GetCount(); ++i)
      skipped.append(QJsonObject{{QStringLiteral("name"), errors.At(i)}});
    report.insert(QStringLiteral("skipped_objects"), skipped);
  }
  QJsonArray engines;
  for (const QVariant& element :
       peer_->GetValue(VariableIdentifier(tavrel::ui::kEngines), QVariant()).toList()) {
    const QVariantMap engine = element.toMap();
    engines.append(QJsonObject{
        {QStringLiteral("engine"), engine.value(QStringLiteral("name")).toString()},
        {QStringLiteral("version"), engine.value(QStringLiteral("ver")).toString()},
        {QStringLiteral("db_date"), engine.value(QStringLiteral("db_date")).toString()}});
  }
  report.insert(QStringLiteral("engines"), engines);
  QStringList exclusions;
  // When the settings are gone the key is left out, which a reader can tell from an empty list of
  // exclusions.
  if (ReadExclusions(&exclusions))
    report.insert(QStringLiteral("exclusions"), TextArray(exclusions));
  // Whole seconds in 64 bits: a 32-bit count of seconds wraps in 2038.
  report.insert(QStringLiteral("start_time"), static_cast<qint64>(task->GetStartTimeSeconds()));
  report.insert(QStringLiteral("end_time"), static_cast<qint64>(task->GetEndTimeSeconds()));
  // Both flags are false for any other target kind.
  report.insert(QStringLiteral("is_full_computer_scan"), task->GetTaskTargetKind() == 4);
  report.insert(QStringLiteral("is_system_scan"), task->GetTaskTargetKind() == 0);
  report.insert(QStringLiteral("scan_count"), static_cast<qint64>(task->GetScannedItems()));
  // The key exists only for scheduled reports, where its value is empty if no owning task was
  // found. The name comes from a Task Scheduler lookup, so this must run on the scanner's main
  // thread.
  if (IsScheduledReport()) report.insert(QStringLiteral("scheduled_task"), GetScheduledTaskName());
  return report;
}

// The summary is the fourth argument. Its pointer leads into `json` and is good only for the
// length of the call.
int OdsReport::SendTelemetry(const QString& json) {
  return tavrel::imports::TolmDpApi_TelemetrySendWithAgentIDAndToken(
      u"av-scan-report", u"av-scan-report-v1", u"", Wide(json), u"");
}

void OdsReport::SendJsonReportToPelmo(const ReportedScan* task) {
  constexpr const char16_t* kTag = u"OdsReport::SendJsonReportToPelmo";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Preparing to upload scanning report to PELMO...",
                     kTag);
  std::shared_ptr<Controller> controller = controller_.lock();
  // Without the settings nobody can say whether the upload is allowed, so nothing is sent.
  if (!controller) return;
  auto& enabled = controller->Get().manual_scan.scanning_reports_enabled;
  enabled.Load();
  if (!enabled.Get()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG,
                       u"%s: Uploading of scanning report is disabled or not configured", kTag);
    return;
  }
  // The document is written as UTF-8 and turned back into a QString because SendTelemetry passes
  // UTF-16 on.
  const QString json =
      QString::fromUtf8(QJsonDocument(BuildJsonReport(task)).toJson(QJsonDocument::Compact));
  const int result = SendTelemetry(json);
  if (result == 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Scanning report is uploaded to PELMO", kTag);
  else
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to upload scanning report to PELMO. Error %d", kTag, result);
}

QString ScheduledScanningOdsReport::GetScheduledTaskName() {
  return TaskSchedulerApi::GetOwningScheduledTaskName();
}

// The steps do not depend on one another's success: a failed upload or latest report still leaves
// the time-stamped one to be written, and only that one decides the return value.
QString OdsReport::Write(const ReportedScan& task, const ReportedCleaner* cleaner,
                         bool reportOnly) {
  if (!reportOnly) SendJsonReportToPelmo(&task);
  // This first call covers the time in which the page is built, when a latest report from an
  // earlier scan may still be there; the call after writing brings the value up to date.
  PublishUrl();
  const QString page = BuildPage(task, cleaner, reportOnly);
  const QString latest = GetLatestReportPath();
  const QByteArray bytes = EncodeReport(page);
  if (EnsureFolderExists(latest)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Report file name %s", u"OdsReport::OpenFile",
                       Wide(latest));
    // The result is not used: on failure the second PublishUrl finds no file and publishes an
    // empty URL.
    WriteReportFile(latest, bytes, false);
  }

  // Asked for once and kept, because each call reads the clock and a second one could name a
  // different file.
  QString path = GetNewReportPath();
  const int slash = path.lastIndexOf(QLatin1Char('\\'));
  QString written;
  if (EnsureFolderExists(path)) {
    // Runs before the new file exists, so that file is not among those counted: with 105 old
    // reports 5 are deleted, 100 stay and the new one makes 101.
    RemoveOldReports(path.left(slash), kKeepReports);
    // A second report of the same second gets a number instead of replacing the first.
    const QString stem = path.left(path.size() - 5);
    // The plain name is tried first, then the endings _2 to _99. When all are taken, `written`
    // stays empty and so does the result.
    for (int n = 1; n < 100 && written.isEmpty(); ++n) {
      const QString candidate =
          n == 1 ? path : stem + QLatin1Char('_') + QString::number(n) + QStringLiteral(".html");
      // Passes over names known to be taken without an attempt. A name taken after this test is
      // still caught, because the file is opened with createNew.
      if (FileExists(candidate)) continue;
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Report file name %s", u"OdsReport::OpenFile",
                         Wide(candidate));
      if (WriteReportFile(candidate, bytes, true)) {
        written = candidate;
      } else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) {
        // A name that is taken (also by a link, which is never opened) gets the next number;
        // any other failure ends the attempts.
        break;
      }
    }
  }
  PublishUrl();
  // Comes after PublishUrl, so whoever reacts to the trigger finds the new URL already set. It is
  // fired even when no file could be written.
  peer_->FireTrigger(VariableIdentifier(tavrel::ui::kReportCreatedTrigger), true);
  return written;
}

// Finds the candidates by name and type, sorts them by last write time and deletes from the old
// end. A missing folder, or a file in its place, is left alone without a message.
void OdsReport::RemoveOldReports(const QString& folder, int keep) {
  const DWORD attributes = GetFileAttributesW(Wide(folder));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  struct Entry {
    int64_t time;
    QString name;
  };
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data{};
  const QString pattern = folder + QStringLiteral("\\*scan_report_*.html");
  // The folder itself, opened once, to look at each listed name without following a link.
  const auto posix = win32::ToPosixPath(folder.toStdU16String());
  // If the folder's last component is a link or cannot be opened, this is -1; every listed name
  // then fails the check below and nothing is deleted.
  const int folderFd =
      posix ? ::open(posix->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW) : -1;
  HANDLE find = FindFirstFileW(Wide(pattern), &data);
  if (find != INVALID_HANDLE_VALUE) {
    // A `continue` in this loop goes to the FindNextFileW condition, so a skipped entry still
    // moves the listing on.
    do {
      // Regular files only: no folder, no link, nothing hidden.
      if ((data.dwFileAttributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN)) != 0)
        continue;
      const QString name = QString::fromUtf16(reinterpret_cast<const ushort*>(data.cFileName));
      // The listing reports what a link leads to; a link itself is never one of our reports.
      struct stat st {};
      // Looks the name up relative to the open folder and examines the entry itself rather than
      // what a link points to.
      if (folderFd < 0 ||
          ::fstatat(folderFd, name.toUtf8().constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      entries.push_back({FileTimeSeconds(data.ftLastWriteTime), name});
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  if (folderFd >= 0) ::close(folderFd);
  // Oldest first. Times are whole seconds, so reports of the same second compare equal and keep
  // the order of the listing.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });
  const unsigned total = static_cast<unsigned>(entries.size());
  // The comparison comes first because the subtraction is unsigned: 3 files with 100 to keep would
  // otherwise wrap to a huge number instead of giving 0.
  const unsigned remove = total > static_cast<unsigned>(keep) ? total - keep : 0;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Total report files %u, to remove: %u",
                     u"OdsReport::RemoveOldReports", total, remove);
  // A file that cannot be deleted is passed over; it is counted again at the next report.
  for (unsigned i = 0; i < remove; ++i)
    DeleteFileW(Wide(folder + QLatin1Char('\\') + entries[i].name));
}

// Expects bare line feeds. A carriage return already in `page` is copied like any other character,
// so CR LF in the input would come out as CR CR LF.
QByteArray EncodeReport(const QString& page) {
  const char16_t* units = reinterpret_cast<const char16_t*>(page.utf16());
  const char16_t* const end = units + page.size();
  const auto lines = std::count(units, end, u'\n');
  // One unit for the mark, one per character and one more per line feed. For the page a, line
  // feed, b that is (1 + 3 + 1) * 2 = 10 bytes. The buffer starts uninitialised, so the code below
  // must fill exactly this many.
  QByteArray bytes(static_cast<int>((1 + page.size() + lines) * 2), Qt::Uninitialized);
  char* out = bytes.data();
  auto put = [&out](char16_t unit) {
    *out++ = static_cast<char>(unit & 0xff);
    *out++ = static_cast<char>(unit >> 8);
  };
  // Written low byte first, the mark comes out as FF FE, which tells a reader that the text is
  // little-endian.
  put(0xfeff);
  // Each line's units as they are in memory where that is UTF-16LE already, one by one elsewhere.
  while (units != end) {
    const char16_t* lineEnd = std::find(units, end, u'\n');
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, units, static_cast<size_t>(lineEnd - units) * 2);
      out += (lineEnd - units) * 2;
    } else {
      for (const char16_t* p = units; p != lineEnd; ++p) put(*p);
    }
    units = lineEnd;
    // Only a real line feed is turned into CR LF; a last line without one gets no line end added.
    if (units != end) {
      put(u'\r');
      put(u'\n');
      ++units;
    }
  }
  return bytes;
}

bool WriteReportFile(const QString& path, const QByteArray& bytes, bool createNew) {
  // Share mode 0 keeps others from opening the file while it is written. CREATE_NEW fails if the
  // name exists, which lets Write move on to the next number; CREATE_ALWAYS empties the old file
  // first.
  HANDLE file = CreateFileW(Wide(path), GENERIC_WRITE, 0, nullptr,
                            createNew ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // A write that reports success but stored fewer bytes counts as a failure too.
  const bool ok =
      WriteFile(file, bytes.constData(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
      done == static_cast<DWORD>(bytes.size());
  // Read before CloseHandle and DeleteFileW, either of which may change the last error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  // A file left short is no report: nothing names it.
  if (!ok) {
    // With CREATE_ALWAYS the earlier content is already gone at this point, so a failed write
    // leaves no latest report at all rather than a broken one.
    DeleteFileW(Wide(path));
    // A short write may leave no error code; ERROR_WRITE_FAULT then stands in, so the caller does
    // not see a failure with error 0.
    SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
  }
  return ok;
}
