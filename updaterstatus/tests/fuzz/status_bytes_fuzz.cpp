// Fuzz target of the updater's status structures: the first byte picks the record type (any
// value, also outside the nine), the next 50 bytes are the structure (zero-filled when short)
// and the rest is the tracking URI's UTF-16 units. The record's event reads back equal, unless
// its state is outside the tables, which reading back rejects by naming "status".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "trabo/status_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norv::trabo::common;
  if (size == 0) return 0;
  const auto type = static_cast<Type>(data[0] % 10);
  uint8_t structure[50] = {};
  const size_t taken = size - 1 < sizeof structure ? size - 1 : sizeof structure;
  std::memcpy(structure, data + 1, taken);
  std::u16string uri((size - 1 - taken) / 2, u'\0');
  std::memcpy(uri.data(), data + 1 + taken, uri.size() * 2);
  uri = uri.c_str();  // the updater's text ends at its NUL

  const StatusRecord record = makeStatusRecord(type, structure, uri.c_str());
  const std::string text = toEventText(record);
  const auto json = nlohmann::json::parse(text);
  bool known = typeName(type) != nullptr;
  if (carriesPatchStatus(type)) known = patchStateName(record.patch.state) != nullptr;
  if (carriesMachineStatus(type)) known = machineStateName(record.machine.state) != nullptr;
  try {
    StatusRecord again = json.get<StatusRecord>();
    if (!known) std::abort();
    // An unpaired surrogate reads back as U+FFFD; every other member as it was.
    if (again.type != record.type || toEventText(again) != text) std::abort();
    if (carriesPatchStatus(type) && !(again.patch == record.patch)) std::abort();
    if (carriesMachineStatus(type) && !(again.machine == record.machine)) std::abort();
    if (carriesReturnCode(type) && again.returnCode != record.returnCode) std::abort();
  } catch (const RecordFormatError& error) {
    if (known) std::abort();
    if (error.member() != (typeName(type) == nullptr ? "type" : "status")) std::abort();
  }
  return 0;
}
