/*
 * Sends a record's JSON text over the status channel and answers whether the send succeeded. A
 * messaging library that cannot be loaded and a non-zero result are both logged and answered with
 * false, so the caller treats them alike.
 */
#include "trabo/status_reporter.h"

#include <string>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/legacy/logging.h"

namespace norv::trabo::handler {
namespace {

// The library is bound at first use, not at program start, so its absence shows up as the
// exception that report catches.
NORV_DELAY_LOAD_LIBRARY(kStatusBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kStatusBexlo,
                  int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  TOLMIPCSend);

}  // namespace

StatusReporter::~StatusReporter() = default;

bool StatusReporter::report(const common::StatusRecord& record) {
  const std::string text = common::toEventText(record);
  NORV_LOG(logging::kInfo) << "Pellix Status Handler report status: " << text;
  int result = 0;
  try {
    result = TOLMIPCSend(kStatusChannel, 0, 0, text.data(), text.size(), nullptr, nullptr);
  } catch (const DelayLoadException& error) {
    // Without the messaging library nothing can be sent; the caller keeps the record as it does
    // for a refused send.
    NORV_LOG(logging::kError) << "Failed to send an event data. The messaging library cannot be "
                                 "loaded: "
                              << error.what();
    return false;
  }
  // Zero is the only success; other results go into the log as they are.
  if (result == 0) return true;
  NORV_LOG(logging::kError) << "Failed to send an event data. Error code: " << result;
  return false;
}

}  // namespace norv::trabo::handler
