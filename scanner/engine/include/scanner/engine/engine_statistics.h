// The engine list that the scan reports print, from the engine's "kavo.stat.engine" answer.
// Thread-safe: no shared state.
#pragma once

#include <QVariantList>

// The engines that the reports name: each element whose "tags" list holds "av" or "sys" and whose
// "status" is 2, as {"id", "name", "db_date", "ver", "status" 2, "type" 1}; other elements, and
// elements that are no objects, are left out. Members of other types give 0 or empty texts.
QVariantList ConvertEngineStatistics(const QVariantList& engines);
