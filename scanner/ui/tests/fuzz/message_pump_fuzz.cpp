// What reaches the scanner's channel from any local account: the first byte picks the message
// id, the rest are its bytes. Every message is dropped or handed on as text, and a handed-on
// text is read as the cancel request is; the same text as a notice's path survives the notice's
// JSON.
#include <QString>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>

#include "scanner/ui/session_notices.h"
#include "wostrel/json_variant.h"

namespace {

class CancelReader : public MessageHandler {
 public:
  CancelReader() : MessageHandler(QStringLiteral("TAVREL_IPC_MESSAGE_PUMP")) {}
  void OnMessage(MessagePump*, const QString& text) override {
    const QVariantMap map = JsonToQVariant(text).toMap();
    cancel = map.value(QStringLiteral("msgvarid")).toString() == QLatin1String("cancelschedtask");
  }
  bool cancel = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static CancelReader reader;
  const unsigned id = data[0] % 4 == 0 ? MessagePump::kTextMessage : data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  // A pump whose server never starts keeps its handler, which is all the checks need.
  struct NoServer : MessagePump {
    int RunServer(HANDLE*, const char*, unsigned,
                  int (*)(unsigned, const void*, size_t, HANDLE, void*), void*, int) override {
      return 1;
    }
  } checks;
  if (checks.Start(&reader, reader.ChannelName(), 0) || checks.handler() != &reader)
    __builtin_trap();
  checks.OnMessage(id, bytes, length);
  (void)checks.ValidateInputData(bytes, length);

  const QString text = QString::fromUtf8(bytes, static_cast<int>(length));
  GUINotifier notifier;
  const QVariantMap report =
      JsonToQVariant(notifier.CreateReportCreatedMessage(text, data[0] & 1, data[0] & 2)).toMap();
  // The JSON reader reads strings as Qt's own reader does, which drops one byte-order mark at the
  // start of a string.
  const QString kept = text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
  if (report.value(QStringLiteral("path")).toString() != kept) __builtin_trap();
  const QVariantMap notice =
      JsonToQVariant(notifier.CreateScheduledScanningMessage(data[0] & 1, data[0] & 2, data[0] & 4))
          .toMap();
  if (notice.value(QStringLiteral("msgvarid")).toString() != QLatin1String("scheduledscanning"))
    __builtin_trap();
  return 0;
}
