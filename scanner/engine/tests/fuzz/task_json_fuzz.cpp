// The engine's task texts as the adapter reads them: any detection, removal-event, error,
// progress or completion text fills a record and a task's statistics without a crash, and every
// text a detection leaves in the record is printable.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "scanner/engine/task_json.h"
#include "scanner/infections/infection.h"
#include "scanner/infections/removal_task.h"
#include "scanner/scanning_task.h"

namespace {

bool Printable(const QString& text) { return PrintableText(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  for (bool fromAlert : {false, true}) {
    Infection record;
    FillInfectionFromJson(&record, task_json::ParsePrintableObject(bytes), fromAlert);
    if (!Printable(record.GetName()) || !Printable(record.GetObject().path)) __builtin_trap();
    if (record.GetAllowedActions() == 0 && record.GetAction() != 0) __builtin_trap();
    if (record.GetType() < 0 || record.GetType() > Infection::kTypeTrackingCookie) __builtin_trap();
  }
  const QVariantMap map = task_json::ParseObject(QString::fromUtf8(bytes));
  ManualScanningSubTask part;
  ApplyTaskStatistics(&part, map);
  part.GetWeightedProgress();
  RemovalTask removal;
  ApplyTaskStatistics(&removal, map);
  (void)task_json::Integer(map, "status");
  return 0;
}
