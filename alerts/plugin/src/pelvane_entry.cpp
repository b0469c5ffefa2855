// The alert plug-in library's entry.
#include "alert_sender_plugin.h"

NORV_HOSTER_PLUGIN_ENTRY(AlertSenderPlugin)
