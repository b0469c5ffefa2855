// The plug-in library's one export.
#include "halvrin_core_plugin.h"

NORV_HOSTER_PLUGIN_ENTRY(corlith::HalvrinCorePlugin)
