// The plug-in entry of Brastow.
#include "fw_hoster_plugin.h"

NORV_HOSTER_PLUGIN_ENTRY(FWHosterPlugin)
