// The named event through which any process on the machine asks the remote-action plug-in for a
// local malware scan: open it with EVENT_MODIFY_STATE and signal it. Only the constant; a
// signaller includes this header alone.
#pragma once

namespace remoteactions {

inline constexpr char16_t kStartScanEventName[] =
    u"Norvane-Start-Computer-Scan-Event-{6B1C94D2-3F0A-4E7B-9C25-8A41D7E0F3B6}";

}  // namespace remoteactions
