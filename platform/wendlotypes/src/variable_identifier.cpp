/*
 * Splits the text form of a variable's name into two strings, joins them again, and compares and
 * hashes by those two strings alone, so equal identifiers hash alike.
 */
#include "wendlo/variable_identifier.h"

#include <QHash>

// A null pointer is read as empty text, which gives an empty identifier.
VariableIdentifier::VariableIdentifier(const char* text)
    : VariableIdentifier(QString::fromUtf8(text != nullptr ? text : "")) {}

VariableIdentifier::VariableIdentifier(const QString& text) {
  QString whole = text;
  if (whole.startsWith(QLatin1Char('@'))) whole.remove(0, 1);
  // The last colon divides, so a section may hold colons itself: "@A:B:c" gives section "A:B" and
  // name "c".
  int colon = whole.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) {
    name_ = whole;
  } else {
    section_ = whole.left(colon);
    name_ = whole.mid(colon + 1);
  }
}

VariableIdentifier::VariableIdentifier(const QString& name, const QString& section)
    : name_(name), section_(section) {}

VariableIdentifier::VariableIdentifier(const VariableIdentifier& other) = default;
VariableIdentifier& VariableIdentifier::operator=(const VariableIdentifier& other) = default;
VariableIdentifier::~VariableIdentifier() = default;

QString VariableIdentifier::toString() const {
  return QLatin1Char('@') + section_ + QLatin1Char(':') + name_;
}

bool VariableIdentifier::operator==(const VariableIdentifier& other) const {
  return name_ == other.name_ && section_ == other.section_;
}

uint qHash(const VariableIdentifier& identifier, uint seed) {
  // The factor 31 makes the order count: without it, swapping name and section would give the same
  // hash, and two equal strings would cancel to 0.
  return qHash(identifier.section(), seed) ^ (qHash(identifier.name(), seed) * 31u);
}
