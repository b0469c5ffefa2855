// Identifiers of user-interface variables: the text form both ways, equality and hashing.
#include "wendlo/variable_identifier.h"

#include <gtest/gtest.h>

#include <QHash>

namespace {

// Each row holds an input, the section and name expected from it, and the text toString must give
// back. The last differs from the input where the leading "@" or the colon was left out: "plain"
// comes back as "@:plain".
TEST(VariableIdentifierTest, TheTextFormAndTheNameAndSectionGivenApartNameTheSameVariable) {
  const struct {
    const char* text;
    const char* section;
    const char* name;
    const char* form;
  } cases[] = {
      {"@AntiVirus\\OnDemandScan:state", "AntiVirus\\OnDemandScan", "state",
       "@AntiVirus\\OnDemandScan:state"},
      {"AntiVirus\\OdsCleaner:cleaned", "AntiVirus\\OdsCleaner", "cleaned",
       "@AntiVirus\\OdsCleaner:cleaned"},
      {"@Triggers:done_clean", "Triggers", "done_clean", "@Triggers:done_clean"},
      {"@A:B:c", "A:B", "c", "@A:B:c"},
      {"plain", "", "plain", "@:plain"},
      {"", "", "", "@:"},
  };
  for (const auto& c : cases) {
    VariableIdentifier fromText(c.text);
    VariableIdentifier apart(QString::fromUtf8(c.name), QString::fromUtf8(c.section));
    EXPECT_EQ(fromText.section(), QString::fromUtf8(c.section)) << c.text;
    EXPECT_EQ(fromText.name(), QString::fromUtf8(c.name)) << c.text;
    // The char text, the QString and the separate name and section must all give equal
    // identifiers.
    EXPECT_EQ(fromText, apart) << c.text;
    EXPECT_EQ(VariableIdentifier(QString::fromUtf8(c.text)), fromText) << c.text;
    // QHash finds a key by its hash before it compares, so equal identifiers with different hashes
    // would be lost in a store.
    EXPECT_EQ(qHash(fromText), qHash(apart)) << c.text;
    EXPECT_EQ(fromText.toString(), QString::fromUtf8(c.form)) << c.text;
  }
  // The bare nullptr picks the const char* constructor.
  EXPECT_TRUE(VariableIdentifier(nullptr).isEmpty());
}

TEST(VariableIdentifierTest, CopiesKeyAHashLikeTheOriginal) {
  VariableIdentifier state("@AntiVirus\\OnDemandScan:state");
  VariableIdentifier copy(state);
  // Shares its section with the first identifier, so only the name keeps the two entries apart.
  VariableIdentifier other("@AntiVirus\\OnDemandScan:delayed_scan");
  QHash<VariableIdentifier, int> values;
  values.insert(state, 1);
  values.insert(other, 2);
  EXPECT_EQ(values.value(copy), 1);
  // After the assignment the copy must find the other entry, so both strings have to be taken
  // over.
  copy = other;
  EXPECT_EQ(values.value(copy), 2);
  EXPECT_NE(state, other);
  // Name and section are not interchangeable.
  EXPECT_NE(VariableIdentifier(QStringLiteral("a"), QStringLiteral("b")),
            VariableIdentifier(QStringLiteral("b"), QStringLiteral("a")));
}

}  // namespace
