// The events store (Vendrel in host 3 of family 7) on a benchmark's machine root: its
// registration and a database filled before the host starts. Plain functions; call from one
// thread.
#pragma once

#include <string>

namespace bench {

// The store's data folder in the machine root, as its registration names it.
inline constexpr char16_t kEventsDataPath[] = u"C:\\ProgramData\\Norvane\\Events";

// The channel the store serves.
inline constexpr char kEventsChannel[] = "EVENTSHISTORY_SERVER";

// Maps Bexlo at `bexloPath` in family 7 and registers Vendrel at `vendrelPath` as a plug-in of
// host 3 with kEventsDataPath.
void RegisterEventsStore(const std::string& bexloPath, const std::string& vendrelPath);

// Makes the events database at `posixPath` with `rows` rows of `eventText` (a product_updated
// event of category 6, one second apart), in one transaction; false when they could not be
// committed.
bool FillEventsDatabase(const std::string& posixPath, int rows, const std::string& eventText);

// Makes the store's data folder (owner only) and fills its database "event" as
// FillEventsDatabase does.
bool MakeEventsDatabase(int rows, const std::string& eventText);

// Starts the host of the store (Garrow at `garrowPath`) and waits up to 30 s for the store's
// channel; its pid (also when the channel did not come up, as the measurements then say).
pid_t StartEventsHost(const std::string& garrowPath);

// Ends the host that StartEventsHost started and waits for it.
void EndEventsHost(pid_t pid);

}  // namespace bench
