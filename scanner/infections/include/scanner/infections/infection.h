// The scanner's record of one detection (`Infection`) and of the object it lives in
// (`InfectedObject`): what was found, where, under which name, what the engine allows to be done
// with it, what the scanner will do and how the removal ended. Plain values: copied freely, no
// locks; a record belongs to whoever holds it (the scanning task keeps the originals).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class InfectedObject {
 public:
  // Object kinds.
  static constexpr int kNone = 0;
  static constexpr int kSystemWide = 1;  // no single file; printed as "System"
  static constexpr int kFile = 2;        // a file or process path
  static constexpr int kWebAddress = 3;
  static constexpr int kRegistry = 4;  // a registry path, "|" and the value names

  InfectedObject() = default;
  InfectedObject(int type, QString path, QString detail = QString())
      : type(type), path(std::move(path)), detail(std::move(detail)) {}
  virtual ~InfectedObject() = default;
  InfectedObject(const InfectedObject&) = default;
  InfectedObject& operator=(const InfectedObject&) = default;

  virtual int GetType() const { return type; }

  int type = kNone;
  QString path;
  // The file's hash text in behavioural-protection records; empty elsewhere.
  QString detail;
};

class Infection {
 public:
  // Infection types.
  static constexpr int kTypeNone = 0;
  static constexpr int kTypeVirus = 1;
  static constexpr int kTypeSpyware = 2;
  static constexpr int kTypeRiskware = 3;
  static constexpr int kTypeTrackingCookie = 4;
  static constexpr int kTypeBehaviourBlock = 5;
  static constexpr int kTypeExploitBlock = 6;
  static constexpr int kTypeAccessControlBlock = 7;
  static constexpr int kTypeRansomwareBlock = 8;

  // Action codes: one bit each, so that a set of allowed actions is their sum.
  static constexpr int kActionNone = 0;
  static constexpr int kActionClean = 1;
  static constexpr int kActionDelete = 2;
  static constexpr int kActionRename = 4;
  static constexpr int kActionDisinfect = 8;
  static constexpr int kActionQuarantine = 16;
  static constexpr int kActionExclude = 32;  // not a removal: the detection is excluded
  static constexpr int kActionAutomatic = 64;
  static constexpr int kAllActions = 127;

  Infection();
  Infection(const Infection&) = default;
  Infection& operator=(const Infection&) = default;
  virtual ~Infection() = default;

  // Back to the defaults; the terminal session and the reason stay.
  virtual void Reset();
  virtual bool IsValid() const { return type_ != kTypeNone; }
  virtual int GetType() const { return type_; }
  virtual void SetType(int type) { type_ = type; }
  virtual const InfectedObject& GetObject() const { return object_; }
  virtual void SetObject(const InfectedObject& object);
  virtual const InfectedObject& GetSecondaryObject() const { return secondaryObject_; }
  virtual void SetSecondaryObject(const InfectedObject& object);
  virtual const QString& GetName() const { return name_; }
  // False for exploit, access-control and ransomware blocks; a behavioural block only with a name.
  virtual bool IsMalwareDetection() const;
  virtual QString GetReason() const { return reason_; }
  virtual void SetReason(const QString& reason) { reason_ = reason; }
  virtual void SetName(const QString& name) { name_ = name; }
  virtual const QByteArray& GetEngineJson() const { return engineJson_; }
  // Replaces the engine's text with the UTF-8 of `json`.
  virtual void SetEngineJson(const QString& json);
  // The same for text that is valid UTF-8 already (it is kept as it is).
  void SetEngineJsonUtf8(const QByteArray& utf8) { engineJson_ = utf8; }
  virtual int GetAction() const { return action_; }
  // "none" for codes without a name.
  virtual QString GetActionName() const;
  virtual void SetAction(int action) { action_ = action; }
  // Exact and case-sensitive; a text that names no action sets 0.
  virtual void SetActionFromName(const QString& name);
  virtual int GetAllowedActions() const { return allowedActions_; }
  virtual void SetAllowedActions(int actions) { allowedActions_ = actions; }
  virtual void RemoveAllowedActions(int actions) { allowedActions_ &= ~actions; }
  // 0 first, then every allowed action code in rising order.
  virtual QList<int> GetAllowedActionList() const;
  virtual bool CanClean() const { return (allowedActions_ & kActionClean) != 0; }
  virtual bool CanDelete() const { return (allowedActions_ & kActionDelete) != 0; }
  virtual bool CanQuarantine() const { return (allowedActions_ & kActionQuarantine) != 0; }
  // Action 0 is always allowed; any other when it shares a bit with the allowed set.
  virtual bool IsActionAllowed(int action) const;
  virtual void SetScanningTaskKey(uint32_t key) { scanningTaskKey_ = key; }
  virtual uint32_t GetScanningTaskKey() const { return scanningTaskKey_; }
  virtual int GetTerminalSession() const { return terminalSession_; }
  virtual void SetTerminalSession(int session) { terminalSession_ = session; }
  // The upper-case type name of alerts and reports ("VIRUS", "SENTREL_PUA", ...).
  virtual QString GetAlertTypeName() const;
  virtual bool IsSystemWideObject() const { return object_.type == InfectedObject::kSystemWide; }
  virtual bool IsSingleObjectVirus() const { return !IsSystemWideObject() && type_ == kTypeVirus; }
  virtual bool IsSpywareOrRiskware() const {
    return type_ == kTypeSpyware || type_ == kTypeRiskware;
  }
  virtual bool IsSingleObjectSpywareOrRiskware() const {
    return !IsSystemWideObject() && IsSpywareOrRiskware();
  }
  // The display name ("Virus", "Spyware", "Riskware", "TrackingCookie" or "Undefined").
  virtual QString GetTypeName() const;
  // The objects that removing a system-wide detection touches, read from the engine's text; empty
  // for any other record and for a text that does not hold the list.
  virtual QList<InfectedObject> GetRemediationObjects() const;

  // The removal's outcome: 0 removed, 1 removed but a restart is needed, 2 or more not removed (7:
  // the removal task did not start). The cleaner and the removal task use it directly.
  int removalError = 0;

 private:
  int type_ = kTypeNone;
  InfectedObject object_;
  InfectedObject secondaryObject_;
  QString name_;
  QByteArray engineJson_;
  int action_ = kActionNone;
  int terminalSession_ = -1;
  QString reason_;
  int allowedActions_ = kAllActions;
  uint32_t scanningTaskKey_ = 0;
};

// The remediation list of an engine detection text (`iname` and `rmt` members); what
// Infection::GetRemediationObjects reads once it knows the record is system-wide.
QList<InfectedObject> ReadRemediationObjects(const QByteArray& engineJson);
