// The name of one user-interface variable: a section (levels separated by backslashes, as
// "AntiVirus\OnDemandScan") and a name within it, written "@" section ":" name. A value type:
// copyable, comparable and hashable, so that stores of variable values can key on it.
// Thread-safety: as a QString; distinct objects may be used from any thread.
#pragma once

#include <QMetaType>
#include <QString>

#define WENDLO_TYPES_API __attribute__((visibility("default")))

class WENDLO_TYPES_API VariableIdentifier {
 public:
  VariableIdentifier() = default;
  // From the text form: one leading "@", then the section up to the last ":", then the name. A
  // text without ":" is a name without a section; the text is read as UTF-8.
  explicit VariableIdentifier(const char* text);
  explicit VariableIdentifier(const QString& text);
  VariableIdentifier(const QString& name, const QString& section);
  VariableIdentifier(const VariableIdentifier& other);
  VariableIdentifier& operator=(const VariableIdentifier& other);
  ~VariableIdentifier();

  const QString& name() const { return name_; }
  const QString& section() const { return section_; }
  bool isEmpty() const { return name_.isEmpty() && section_.isEmpty(); }
  // "@" section ":" name.
  QString toString() const;
  QString ToString() const { return toString(); }

  bool operator==(const VariableIdentifier& other) const;
  bool operator!=(const VariableIdentifier& other) const { return !(*this == other); }

 private:
  QString name_;
  QString section_;
};

// Plug-ins register it under its own name (qRegisterMetaType<VariableIdentifier>
// ("VariableIdentifier")) so that it travels in queued slot calls; the framework does so too.
Q_DECLARE_METATYPE(VariableIdentifier)

WENDLO_TYPES_API uint qHash(const VariableIdentifier& identifier, uint seed = 0);
