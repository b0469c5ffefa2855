/*
 * Keeps the record of one detection and translates it for its users: action codes to and from
 * names, type codes to display texts, and the engine's JSON to the objects its remediation lists.
 * The JSON is held as UTF-8 bytes and parsed again on each request for those objects, so nothing
 * has to be refreshed when it is replaced. The action names, the name lookup and the allowed list
 * share one table, while the allowed actions themselves are a bit mask.
 */
#include "scanner/infections/infection.h"

#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <array>
#include <utility>

#include "wostrel/json_variant.h"

namespace {

struct ActionName {
  int code;
  const char* name;
};
// An action without an entry here reads as "none", cannot be set by name and is left out of
// GetAllowedActionList, whose order follows this table.
constexpr std::array<ActionName, 7> kActionNames{{{Infection::kActionClean, "clean"},
                                                  {Infection::kActionDelete, "delete"},
                                                  {Infection::kActionRename, "rename"},
                                                  {Infection::kActionDisinfect, "disinfect"},
                                                  {Infection::kActionQuarantine, "quarantine"},
                                                  {Infection::kActionExclude, "exclude"},
                                                  {Infection::kActionAutomatic, "automatic"}}};

// A member's text; empty when it is missing or holds no text.
QString TextMember(const QVariantMap& map, const QString& name) {
  auto it = map.constFind(name);
  // The type is checked first because QVariant would turn a number into its digits; here a number
  // counts as no text.
  if (it == map.constEnd() || it->userType() != QMetaType::QString) return QString();
  return it->toString();
}

// One element of the remediation list; false for an element that is no object.
bool ReadRemediationElement(const QVariant& element, InfectedObject* object) {
  if (element.userType() != QMetaType::QVariantMap) return false;
  const QVariantMap map = element.toMap();
  object->path = TextMember(map, QStringLiteral("path"));
  object->detail.clear();
  // A missing or unknown type counts as a file, and its "val" member is not read.
  if (TextMember(map, QStringLiteral("type"))
          .compare(QLatin1String("registry"), Qt::CaseInsensitive) != 0) {
    object->type = InfectedObject::kFile;
    return true;
  }
  object->type = InfectedObject::kRegistry;
  // The values join the key's path behind a bar, without repeats: path K with values a, b, a
  // becomes K|a,b. Without a list, or with an empty one, the path stays K.
  auto values = map.constFind(QStringLiteral("val"));
  if (values == map.constEnd() || values->userType() != QMetaType::QVariantList) return true;
  const QVariantList list = values->toList();
  if (list.isEmpty()) return true;
  object->path += QLatin1Char('|');
  // A set, so that a long list with many repeats stays linear.
  QSet<QString> seen;
  bool first = true;
  for (const QVariant& value : list) {
    // An element that is no text is skipped before the comma is written, so it leaves no gap in
    // the joined values.
    if (value.userType() != QMetaType::QString) continue;
    QString text = value.toString();
    if (seen.contains(text)) continue;
    seen.insert(text);
    if (!first) object->path += QLatin1Char(',');
    object->path += text;
    first = false;
  }
  return true;
}

}  // namespace

// Reset leaves the terminal session and the reason alone, so they get their first values here and
// outlast later resets.
Infection::Infection() {
  Reset();
  terminalSession_ = -1;
  reason_.clear();
}

void Infection::Reset() {
  type_ = kTypeNone;
  object_ = InfectedObject();
  secondaryObject_ = InfectedObject();
  name_.clear();
  engineJson_.clear();
  action_ = kActionNone;
  removalError = 0;
  allowedActions_ = kAllActions;
  scanningTaskKey_ = 0;
}

// Copies field by field: a field added to InfectedObject must be added here and in
// SetSecondaryObject too.
void Infection::SetObject(const InfectedObject& object) {
  object_.type = object.type;
  object_.path = object.path;
  object_.detail = object.detail;
}

void Infection::SetSecondaryObject(const InfectedObject& object) {
  secondaryObject_.type = object.type;
  secondaryObject_.path = object.path;
  secondaryObject_.detail = object.detail;
}

bool Infection::IsMalwareDetection() const {
  switch (type_) {
    case kTypeExploitBlock:
    case kTypeAccessControlBlock:
    case kTypeRansomwareBlock:
      return false;
    // A behaviour block counts as malware when the detection has a name.
    case kTypeBehaviourBlock:
      return !name_.isEmpty();
    default:
      return true;
  }
}

void Infection::SetEngineJson(const QString& json) {
  engineJson_.clear();
  engineJson_.append(json.toUtf8());
}

QString Infection::GetActionName() const {
  for (const ActionName& entry : kActionNames)
    if (entry.code == action_) return QString::fromLatin1(entry.name);
  return QStringLiteral("none");
}

void Infection::SetActionFromName(const QString& name) {
  // Cleared first, so that an unknown name does not leave the previous action in place. The match
  // is case-sensitive: "Delete" gives none.
  action_ = kActionNone;
  for (const ActionName& entry : kActionNames)
    if (name == QLatin1String(entry.name)) {
      action_ = entry.code;
      return;
    }
}

QList<int> Infection::GetAllowedActionList() const {
  // None is in the list whatever the mask; a mask of 0 gives a list of none alone.
  QList<int> list{kActionNone};
  for (const ActionName& entry : kActionNames)
    if ((allowedActions_ & entry.code) != 0) list.append(entry.code);
  return list;
}

bool Infection::IsActionAllowed(int action) const {
  // None is 0 and shares no bit with a mask, so it needs its own test.
  return action == kActionNone || (action & allowedActions_) != 0;
}

QString Infection::GetAlertTypeName() const {
  switch (type_) {
    case kTypeSpyware:
      return QStringLiteral("SPYWARE");
    case kTypeRiskware:
      return QStringLiteral("RISKWARE");
    case kTypeTrackingCookie:
      return QStringLiteral("TRACKING_COOKIE");
    case kTypeBehaviourBlock:
      // The reason refines the name for behaviour blocks alone; the other types ignore it.
      if (reason_ == QLatin1String("RISKWARE")) return QStringLiteral("SENTREL_PUA");
      if (reason_ == QLatin1String("UNWANTED")) return QStringLiteral("SENTREL_UA");
      return QStringLiteral("SENTREL");
    case kTypeExploitBlock:
      return QStringLiteral("SENTREL_EXPLOIT");
    case kTypeAccessControlBlock:
      return QStringLiteral("RANSOMWARE_AC");
    case kTypeRansomwareBlock:
      return QStringLiteral("RANSOMWARE_SR");
    default:
      return QStringLiteral("VIRUS");
  }
}

QString Infection::GetTypeName() const {
  switch (type_) {
    case kTypeVirus:
      return QStringLiteral("Virus");
    case kTypeSpyware:
      return QStringLiteral("Spyware");
    case kTypeRiskware:
      return QStringLiteral("Riskware");
    case kTypeTrackingCookie:
      return QStringLiteral("TrackingCookie");
    // The block types have no name here; GetAlertTypeName tells them apart.
    default:
      return QStringLiteral("Undefined");
  }
}

QList<InfectedObject> Infection::GetRemediationObjects() const {
  if (!IsSystemWideObject() || engineJson_.isEmpty()) return {};
  return ReadRemediationObjects(engineJson_);
}

// The text in "iname" is the key of the wanted list inside "rmt":
// {"iname":"X","rmt":{"X":[{"path":"p"}]}} gives one file object with path p. Text that does not
// parse to an object, or a missing member on the way, gives an empty list.
QList<InfectedObject> ReadRemediationObjects(const QByteArray& engineJson) {
  QList<InfectedObject> objects;
  const QVariant document = JsonToQVariant(QString::fromUtf8(engineJson));
  if (document.userType() != QMetaType::QVariantMap) return objects;
  const QVariantMap top = document.toMap();
  auto rmt = top.constFind(QStringLiteral("rmt"));
  if (!top.contains(QStringLiteral("iname")) || rmt == top.constEnd() ||
      rmt->userType() != QMetaType::QVariantMap)
    return objects;
  const QString name = TextMember(top, QStringLiteral("iname"));
  const QVariantMap lists = rmt->toMap();
  auto list = lists.constFind(name);
  if (list == lists.constEnd() || list->userType() != QMetaType::QVariantList) return objects;
  for (const QVariant& element : list->toList()) {
    InfectedObject object;
    if (ReadRemediationElement(element, &object)) objects.append(object);
  }
  return objects;
}
