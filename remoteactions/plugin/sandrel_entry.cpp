// The remote-action plug-in library's entry: the host creates the plug-in object through it.
#include "remoteactions/remote_action_plugin.h"

NORV_HOSTER_PLUGIN_ENTRY(remoteactions::RemoteActionHandlerPlugin)
