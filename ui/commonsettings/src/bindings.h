// The table-driven bridge between settings-store paths and the common settings pages' shared
// variables: the binding rows, their handlers (which convert a stored value into the variables
// and their read-only companions) and the values last given to the pages, which a save compares
// with what the pages hold. Thread-safe: rows load on the user-interface thread while change
// notifications arrive on the settings client's threads; a mutex guards the cached values.
#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_url.h"

class TolmZendraSettings;

namespace cadrel {

class DataPeerHelper;
struct PackageList;
class Bindings;

enum RowType { kTypeObject = 1, kTypeString = 3, kTypeInteger = 4, kTypeBool = 5 };

// value: text (object and string rows), integer or bool.
using Handler = void (*)(Bindings& bindings, size_t row, const QVariant& value, bool readOnly);

struct BindingRow {
  std::u16string path;
  int type;
  QString variables;  // one name, or several joined by "|"
  Handler handler;
};

// The fixed host name the update client reports while it knows no real update server.
inline constexpr char kPlaceholderUpdateServer[] = "updates.placeholder.invalid";

struct PageProxy {
  QString address;
  bool addressChanged = false;
  QString type;
  bool typeChanged = false;
};

class Bindings {
 public:
  explicit Bindings(DataPeerHelper& peer);

  // The system rows (read through the machine's wrapper), then the user row, in table order;
  // a row's index in this list is its index for cached().
  static const std::vector<BindingRow>& Rows();
  static size_t SystemRowCount();
  static const BindingRow& UserRow() { return Rows().back(); }
  // The proxy-type options: value text and variable, in order.
  static const std::vector<std::pair<QString, QString>>& ProxyTypeOptions();

  void loadValue(TolmZendraSettings& settings, size_t row);
  void loadValuesFromSettings(TolmZendraSettings& system, TolmZendraSettings& user);
  // A change notification of the settings client (type and value as its listener receives them).
  void OnSettingChanged(TolmZendraSettings& system, TolmZendraSettings& user,
                        const std::u16string& path, int type, const void* value);

  QVariant cached(size_t row) const;
  void setCached(size_t row, const QVariant& value);
  // The proxy address and port the page was given from the store, for the save's comparison.
  void setShownProxy(const QString& address, int port);
  bool isShownProxy(const QString& address, const QString& port) const;

  // The page's proxy address and type and whether each differs from what the store gave.
  PageProxy PageProxyValues() const;
  // Looks up and publishes the host id: (published, found).
  std::pair<bool, bool> DoUpdateHostId();

  DataPeerHelper& peer() { return peer_; }
  // The read-only companion of a variable.
  void SetReadOnlyFlag(const QString& variable, bool readOnly);
  static QStringList Variables(const BindingRow& row, bool keepEmpty = false);

  // What the handlers that read the store themselves share while a whole load (or one change
  // notification) runs on the calling thread: the system wrapper in place of a handle of their
  // own, and the package list and profile row once read, which the downloads rows would
  // otherwise read again for each row that rebuilds the same table. Null outside a load, and on
  // every other thread.
  struct LoadScope {
    TolmZendraSettings* system = nullptr;
    // A whole load: a handler's value was read from its row's path through `system` just now.
    bool valuesJustRead = false;
    bool havePackages = false;
    std::u16string packages;
    bool haveProfileRow = false;
    QVariantList profileRow;
    // A whole load: each row's read (error, -1 before it; value), from which the profile row is
    // made instead of reading the profile again, and the downloads table, which its rows leave
    // to the end of the load (they would each build the same one): whether a row asked for it,
    // and the last one's row and read-only flag.
    std::vector<std::pair<int, QVariant>> reads;
    bool deferDownloads = false;
    // The local time zone's make-up, looked at once per load.
    bool haveZoneStamp = false;
    std::string zoneStamp;
    bool downloadsPending = false;
    size_t downloadsRow = 0;
    bool downloadsReadOnly = false;
  };
  static LoadScope* CurrentLoad();

  // The page's proxy address and port of a stored proxy text, and the joined host names of a
  // stored proxy list with the list's reading error (empty: none). Each remembers its last text:
  // a reload of an unchanged value parses nothing.
  ProxyDisplay ProxyForDisplay(const QString& stored);
  std::pair<QString, std::string> JoinedProxyHosts(const std::u16string& text);

  // Qt's local date-time of a count of seconds since 1970 for the row's variable.
  QDateTime LocalDateTime(size_t row, qint64 seconds);

 private:
  void CallHandler(size_t row, const QVariant& value, int constraints);

  DataPeerHelper& peer_;
  mutable QMutex mutex_;
  // Guarded by mutex_: the values last given to the pages, one per row, and the proxy address
  // and port shown from the store (the port -1 before any).
  std::vector<QVariant> cached_;
  QString shownAddress_;
  int shownPort_ = -1;
  // Guarded by mutex_: each date row's last conversion and the time zone it was made in.
  struct DateConversion {
    qint64 seconds = 0;
    std::string zone;
    QDateTime value;
  };
  std::map<size_t, DateConversion> dates_;
  // Guarded by mutex_: the last proxy text and proxy list read, with what they gave.
  std::optional<std::pair<QString, ProxyDisplay>> displayed_;
  std::optional<std::pair<std::u16string, std::pair<QString, std::string>>> joinedHosts_;
};

// Handlers that convert more than one value (also used by the fuzz targets and the plug-in).
void SetProxyAddress(Bindings& bindings, size_t row, const QVariant& value, bool readOnly);
void SetDownloadsTable(Bindings& bindings, size_t row, const QVariant& value, bool readOnly);
void ReloadUpdates(Bindings& bindings, size_t row, const QVariant& value, bool readOnly);
void UpdatePolicyManagerProxy(Bindings& bindings, size_t row, const QVariant& value, bool readOnly);
void DoUpdateHostIdHandler(Bindings& bindings, size_t row, const QVariant& value, bool readOnly);

// The downloads table of a package-list text and an optional profile row (empty: none).
QVariantList BuildDownloadsTable(const std::string& packages, const QVariantList& profileRow);
QVariantList BuildDownloadsTable(const PackageList& list, const QVariantList& profileRow);

}  // namespace cadrel
