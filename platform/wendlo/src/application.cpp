#include "application.h"

#include <QStyleFactory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace wendlo {

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv) {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  auto app = std::make_unique<QApplication>(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return app;
}

}  // namespace wendlo
