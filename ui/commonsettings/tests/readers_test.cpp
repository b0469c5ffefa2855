// The proxy address as the connection page shows it, the save gate's address rule, and the
// readers of the package list and the management server's proxy list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_readers.h"
#include "proxy_url.h"

namespace {

struct DisplayCase {
  const char16_t* stored;
  const char16_t* address;
  int port;
};

TEST(ProxyDisplay, CredentialsAreMaskedAndTheSchemeShowsOnlyAsWritten) {
  const DisplayCase cases[] = {
      {u"http://user:secret@proxy.example:3128", u"http://*****@proxy.example", 3128},
      {u"proxy.example:8080", u"proxy.example", 8080},
      {u"proxy.example", u"proxy.example", 80},
      {u"HTTPS://PROXY.Example", u"proxy.example", 443},
      {u"  ftp://files.example.  ", u"files.example", 21},
      {u"socks://s.example", u"socks://s.example", 0},
      {u"user@proxy.example:1", u"*****@proxy.example", 1},
      {u"http://pro%78y.example", u"http://proxy.example", 80},
      {u"", u"", 0},
      {u"   ", u"", 0},
      {u"http://proxy.example:65536", u"", 0},
      {u"http://proxy.example:80x", u"", 0},
      {u"http://a..b", u"", 0},
      {u"http://%zz", u"", 0},
      {u"http://:80", u"", 0},
  };
  for (const DisplayCase& c : cases) {
    const cadrel::ProxyDisplay display = cadrel::FormatProxyForDisplay(c.stored);
    EXPECT_EQ(display.address, c.address) << std::string(c.stored, c.stored + 0);
    EXPECT_EQ(display.port, c.port);
  }
}

TEST(ProxyDisplay, TheSaveGateTakesPlainHostsOnly) {
  const std::pair<const char16_t*, bool> cases[] = {
      {u"proxy-1.example_net", true},
      {u"http://proxy.example", true},
      {u"PROXY9", true},
      {u"proxy.example:8080", false},
      {u"https://proxy.example", false},
      {u"http://", false},
      {u"pr oxy", false},
      {u"user@proxy", false},
  };
  for (const auto& [text, acceptable] : cases)
    EXPECT_EQ(cadrel::IsAcceptableProxyAddress(text), acceptable);
}

TEST(PackageReader, RowsNeedBothTimesAndFieldsOfTheirType) {
  const cadrel::PackageList list = cadrel::ReadPackages(
      R"([{"time_downloaded":1700000000,"title":"Engine","status":2,"time_subscribed":5},
          {"time_downloaded":1700000000,"title":"Unsubscribed","status":2,"time_subscribed":0},
          {"time_downloaded":0,"title":"Never","time_subscribed":5},
          {"time_downloaded":"x"}, {"time_downloaded":1,"title":7},
          {"time_downloaded":1,"status":true}, {"time_downloaded":1,"time_subscribed":5e20},
          {"time_downloaded":4294967296,"time_subscribed":1}, 3])");
  ASSERT_TRUE(list.parsed);
  using R = cadrel::PackageRead;
  const std::vector<R::Outcome> expected = {
      R::kRow,      R::kLeftOut,   R::kLeftOut,           R::kBadTimeDownloaded,
      R::kBadTitle, R::kBadStatus, R::kBadTimeSubscribed, R::kBadTimeDownloaded,
      R::kNotObject};
  ASSERT_EQ(list.elements.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(list.elements[i].outcome, expected[i]) << i;
  EXPECT_EQ(list.elements[0].row.title, u"Engine");
  EXPECT_EQ(list.elements[0].row.status, 2);
  for (const char* text : {"", "{", "{}", "null", "\"text\""})
    EXPECT_FALSE(cadrel::ReadPackages(text).parsed) << text;
  EXPECT_FALSE(cadrel::ReadPackages(std::string(10000, '[')).parsed);
}

TEST(ProxyListReader, NonEmptyHostsInOrderOrNoneWithAReason) {
  cadrel::ProxyHosts hosts =
      cadrel::ReadProxyHosts(R"([{"host":"a.example"},{"host":""},{"host":"b.example"}])");
  EXPECT_TRUE(hosts.error.empty());
  EXPECT_EQ(cadrel::JoinHosts(hosts.hosts), u"a.example, b.example");
  for (const char* text :
       {"[{\"host\":\"a\"},{\"port\":1}]", "[{\"host\":1}]", "{}", "[", "[\"a\"]"}) {
    hosts = cadrel::ReadProxyHosts(text);
    EXPECT_FALSE(hosts.error.empty()) << text;
    EXPECT_TRUE(hosts.hosts.empty()) << text;
  }
  EXPECT_TRUE(cadrel::ReadProxyHosts("[]").hosts.empty());
}

}  // namespace
