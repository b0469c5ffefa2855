/*
 * Reads JSON texts from the engine and carries their members into infection records and scan
 * tasks. A text is first parsed to a map, and a root that is not an object gives an empty map. The
 * lookups treat a member of the wrong type like a missing one and answer with zero or an empty
 * value, so the functions that fill records need no error path. FillInfectionFromJson sets the
 * object, then the type, then the actions, because each step reads what an earlier one put on the
 * record. No state is kept between calls.
 */
#include "scanner/engine/task_json.h"

#include <QVariantList>

#include "scanner/infections/infection.h"
#include "scanner/scanning_task.h"
#include "wostrel/json_variant.h"

namespace task_json {

namespace {

// Engine texts have a handful of members: walking them in order and comparing each name with
// the Latin-1 name costs less than the QString a map search needs. Larger maps are searched.
constexpr int kWalkedMembers = 16;

// The member's value of the given type, or null.
const QVariant* Member(const QVariantMap& map, const char* name, int type) {
  // The pointer returned leads into the map, so it is good only while that map lives unchanged.
  const QLatin1String wanted(name);
  if (map.size() <= kWalkedMembers) {
    // Keys are unique, so the first match decides: a member of another type ends the walk with
    // null.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
      if (it.key() == wanted) return it->userType() == type ? &it.value() : nullptr;
    return nullptr;
  }
  auto it = map.constFind(QString(wanted));
  return it != map.constEnd() && it->userType() == type ? &it.value() : nullptr;
}

}  // namespace

// Only a value held as a 64-bit integer counts; a double, a bool or a text holding digits is
// treated as absent.
bool HasInteger(const QVariantMap& map, const char* name) {
  return Member(map, name, QMetaType::LongLong) != nullptr;
}

// A missing member and a stored 0 both give 0. Where the difference matters, ask HasInteger first,
// as FillInfectionFromJson does for "termsess".
qlonglong Integer(const QVariantMap& map, const char* name) {
  const QVariant* value = Member(map, name, QMetaType::LongLong);
  return value != nullptr ? value->toLongLong() : 0;
}

bool HasText(const QVariantMap& map, const char* name) {
  return Member(map, name, QMetaType::QString) != nullptr;
}

// A missing member and an empty text both read as empty. SetRecommendedActionFromJson asks HasText
// first, because there an empty "ar" means no action while a missing one keeps the default.
QString Text(const QVariantMap& map, const char* name) {
  const QVariant* value = Member(map, name, QMetaType::QString);
  return value != nullptr ? value->toString() : QString();
}

bool HasObject(const QVariantMap& map, const char* name) {
  return Member(map, name, QMetaType::QVariantMap) != nullptr;
}

// The empty map for a missing member lets lookups be chained, as in Text(Object(map, "obj"),
// "ref").
QVariantMap Object(const QVariantMap& map, const char* name) {
  const QVariant* value = Member(map, name, QMetaType::QVariantMap);
  return value != nullptr ? value->toMap() : QVariantMap();
}

QVariantMap ParseObject(const QString& text) {
  const QVariant document = JsonToQVariant(text);
  return document.userType() == QMetaType::QVariantMap ? document.toMap() : QVariantMap();
}

// Tabs and line breaks fail the test too. Bytes from 0x80 up fail whether char is signed
// (negative, below 0x20) or unsigned (above 0x7E). An empty text passes.
bool IsPrintableAscii(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (data[i] < 0x20 || data[i] > 0x7E) return false;
  return true;
}

QVariantMap ParseObjectFromUtf8(const char* data, size_t size) {
  // Printable ASCII reads the same through a QString as without one: it is read as it came.
  if (!IsPrintableAscii(data, size))
    return ParseObject(QString::fromUtf8(data, static_cast<int>(size)));
  const QVariant document = JsonUtf8ToQVariant(data, size);
  return document.userType() == QMetaType::QVariantMap ? document.toMap() : QVariantMap();
}

namespace {

// Escapes in the text (\u0007, \u202e) reach the values after parsing: they are made printable
// there too.
QVariant PrintableValue(const QVariant& value) {
  switch (value.userType()) {
    case QMetaType::QString:
      return PrintableText(value.toString());
    case QMetaType::QVariantMap: {
      QVariantMap map;
      const QVariantMap source = value.toMap();
      for (auto it = source.constBegin(); it != source.constEnd(); ++it)
        map.insert(PrintableText(it.key()), PrintableValue(it.value()));
      return map;
    }
    case QMetaType::QVariantList: {
      QVariantList list;
      for (const QVariant& item : value.toList()) list.append(PrintableValue(item));
      return list;
    }
    // Numbers, bools and nulls hold no characters to replace.
    default:
      return value;
  }
}

}  // namespace

namespace {

// Whether the text holds an escape that decodes to a character the printable pass may replace:
// only such escapes can bring one back after the text itself was made printable.
template <typename Text>
bool HasDecodingEscape(const Text& text) {
  const int size = static_cast<int>(text.size());
  // Stops one short of the end because each backslash is judged by the character after it.
  for (int i = 0; i + 1 < size; ++i) {
    if (text[i] != '\\') continue;
    const auto next = text[i + 1];
    if (next != '\\' && next != '"' && next != '/') return true;
    // Steps over the escaped character, so that in \\n the second backslash is not read as the
    // start of a line break escape.
    ++i;
  }
  return false;
}

}  // namespace

QVariantMap ParsePrintableObject(const QByteArray& utf8) {
  // Most engine texts are printable ASCII throughout: they are read as they came.
  if (IsPrintableAscii(utf8.constData(), static_cast<size_t>(utf8.size()))) {
    const QVariant document =
        JsonUtf8ToQVariant(utf8.constData(), static_cast<size_t>(utf8.size()));
    if (document.userType() != QMetaType::QVariantMap) return QVariantMap();
    const QVariantMap map = document.toMap();
    // In a text that is all printable ASCII only an escape can yield another character, so without
    // one the map is returned without a second walk.
    return HasDecodingEscape(utf8) ? PrintableValue(map).toMap() : map;
  }
  const QString text = PrintableTextFromUtf8(utf8);
  QVariantMap map = ParseObject(text);
  return HasDecodingEscape(text) ? PrintableValue(map).toMap() : map;
}

}  // namespace task_json

using namespace task_json;

// Each code point that is a control, format, surrogate, private-use or unassigned character
// becomes one underscore. Which ones count as unassigned depends on the Unicode tables of the Qt
// in use.
QString PrintableText(const QString& text) {
  // Most engine texts are printable ASCII throughout.
  bool plain = true;
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
      plain = false;
      break;
    }
  if (plain) return text;
  QString out;
  out.reserve(text.size());
  // Categories are looked up by whole code point: taken as single QChars, the two halves of an
  // emoji would each count as a surrogate and be replaced.
  const QVector<uint> points = text.toUcs4();
  for (uint point : points) {
    switch (QChar::category(point)) {
      case QChar::Other_Control:
      case QChar::Other_Format:
      case QChar::Other_Surrogate:
      case QChar::Other_PrivateUse:
      case QChar::Other_NotAssigned:
        out += QLatin1Char('_');
        break;
      default:
        if (QChar::requiresSurrogates(point)) {
          out += QChar(QChar::highSurrogate(point));
          out += QChar(QChar::lowSurrogate(point));
        } else {
          out += QChar(static_cast<char16_t>(point));
        }
    }
  }
  return out;
}

QString PrintableTextFromUtf8(const QByteArray& utf8) {
  return PrintableText(QString::fromUtf8(utf8));
}

// Names are compared exactly and with case; an unknown or empty one gives kTypeNone.
int InfectionTypeFromName(const QString& name) {
  if (name == QLatin1String("malware")) return Infection::kTypeVirus;
  if (name == QLatin1String("spyware") || name == QLatin1String("hostsfile"))
    return Infection::kTypeSpyware;
  if (name == QLatin1String("riskware")) return Infection::kTypeRiskware;
  if (name == QLatin1String("cookie")) return Infection::kTypeTrackingCookie;
  return Infection::kTypeNone;
}

InfectedObject CreateInfectedObjectFromJson(const QVariantMap& map) {
  if (!task_json::HasObject(map, "obj"))
    return InfectedObject(InfectedObject::kSystemWide, QString());
  const QVariantMap object = Object(map, "obj");
  // Only the integer 1 marks the object as system-wide. An "obj" without the member is a file,
  // while a map without "obj" is system-wide with an empty path.
  const bool systemWide = HasInteger(object, "systemwide") && Integer(object, "systemwide") == 1;
  return InfectedObject(systemWide ? InfectedObject::kSystemWide : InfectedObject::kFile,
                        Text(object, "ref"));
}

// The object must already be set, since a scan record's system-wide state decides whether "ifmly"
// is looked at. With "ifmly" "virus" and "itype" "riskware", a file becomes a virus, but a
// system-wide object from a scan stays riskware.
void SetInfectionTypeFromJson(Infection* record, const QVariantMap& map, bool fromAlert) {
  const int named = InfectionTypeFromName(Text(map, "itype"));
  if (!fromAlert && record->IsSystemWideObject()) {
    record->SetType(named);
    return;
  }
  record->SetType(Text(map, "ifmly") == QLatin1String("virus") ? Infection::kTypeVirus : named);
}

void SetRecommendedActionFromJson(Infection* record, const QVariantMap& map) {
  const int type = record->GetType();
  const bool virus = type == Infection::kTypeVirus;
  // The default by type, which stays when "ar" is missing or unknown.
  int action = virus                           ? Infection::kActionClean
               : record->IsSpywareOrRiskware() ? Infection::kActionQuarantine
                                               : Infection::kActionNone;
  if (HasText(map, "ar")) {
    const QString ar = Text(map, "ar");
    if (ar == QLatin1String("dis")) {
      // Only a virus can be cleaned: for spyware "dis" leaves the quarantine default.
      if (virus) action = Infection::kActionClean;
    } else if (ar == QLatin1String("del")) {
      action = Infection::kActionDelete;
    } else if (ar == QLatin1String("ren") || ar.isEmpty()) {
      action = Infection::kActionNone;
    } else if (ar == QLatin1String("quar")) {
      action = Infection::kActionQuarantine;
    }
  }
  record->SetAction(action);
}

void SetAllowedActionsFromJson(Infection* record, const QVariantMap& map) {
  const bool virus = record->GetType() == Infection::kTypeVirus;
  if (!HasText(map, "aa")) {
    record->SetAllowedActions(
        virus
            ? Infection::kActionClean | Infection::kActionDelete | Infection::kActionQuarantine
            : Infection::kActionDelete | Infection::kActionQuarantine | Infection::kActionExclude);
    return;
  }
  // Searched by substring, so the separator does not matter: "del,quar" on riskware gives delete,
  // quarantine and exclude.
  const QString aa = Text(map, "aa");
  // A virus whose "aa" names no known action ends with 0, and FillInfectionFromJson then sets its
  // action to none.
  int allowed = virus ? 0 : Infection::kActionExclude;
  if (virus && aa.contains(QLatin1String("dis"))) allowed |= Infection::kActionClean;
  if (aa.contains(QLatin1String("del"))) allowed |= Infection::kActionDelete;
  if (aa.contains(QLatin1String("quar"))) allowed |= Infection::kActionQuarantine;
  record->SetAllowedActions(allowed);
}

void FillInfectionFromJson(Infection* record, const QVariantMap& map, bool fromAlert) {
  record->SetObject(CreateInfectedObjectFromJson(map));
  SetInfectionTypeFromJson(record, map, fromAlert);
  if (HasInteger(map, "termsess")) {
    const qlonglong session = Integer(map, "termsess");
    // Checked before narrowing to int; a value out of range leaves the record's session as it was.
    if (session >= 0 && session <= INT32_MAX) record->SetTerminalSession(static_cast<int>(session));
  }
  SetRecommendedActionFromJson(record, map);
  SetAllowedActionsFromJson(record, map);
  if (record->GetAllowedActions() == 0) record->SetAction(Infection::kActionNone);
  record->SetName(Text(map, "iname"));
}

void ApplyTaskStatistics(ScanningTask* task, const QVariantMap& map) {
  const QVariantMap stats = Object(map, "stats");
  const qlonglong percent = Integer(stats, "perc");
  // A missing, negative or too large percentage shows as 0 instead of wrapping in the cast.
  task->SetProgress(percent >= 0 && percent <= UINT32_MAX ? static_cast<uint32_t>(percent) : 0);
  // Guards the downcast below; other tasks take only the progress.
  if (!task->IsManualScanningTask()) return;
  auto* scan = static_cast<ManualScanningTask*>(task);
  const qlonglong scanned = Integer(stats, "tot_c");
  scan->SetScannedItems(scanned > 0 ? static_cast<uint64_t>(scanned) : 0);
  // Tests for presence, not type: a "file" that is not a text gives an empty item, and only a
  // missing one falls back to the object's path.
  if (stats.contains(QStringLiteral("file")))
    scan->SetCurrentItem(Text(stats, "file"));
  else
    scan->SetCurrentItem(Text(Object(map, "obj"), "ref"));
}

QString SentrelReasonText(int reason) {
  static const char* const kReasons[] = {"ADMIN_BLOCKED",
                                         "USER_BLOCKED",
                                         "MODIFYING_SETTINGS",
                                         "MODIFYING_ANOTHER_PROCESS",
                                         "MODIFYING_FILE_OR_FOLDER",
                                         nullptr,
                                         "MALWARE",
                                         "RISKWARE",
                                         "REASON_RARE",
                                         "NETWORK_ACCESS",
                                         "EXPLOIT",
                                         "UNWANTED"};
  // Index 5 has no name and falls through like a number outside the table, so 5, 12 and -1 all
  // give SUSPICIOUS_BEHAVIOR.
  if (reason >= 0 && reason < static_cast<int>(std::size(kReasons)) && kReasons[reason] != nullptr)
    return QLatin1String(kReasons[reason]);
  return QStringLiteral("SUSPICIOUS_BEHAVIOR");
}

// Unlike ParsePrintableObject, keeps control and format characters as they came.
QVariantMap ParseAlertObject(const QByteArray& utf8) {
  const QVariant document = JsonToQVariant(QString::fromUtf8(utf8));
  if (document.userType() != QMetaType::QVariantMap) return QVariantMap();
  return document.toMap();
}
