/*
 * Reduces two read results to one action, ruling out unusable reads before combining values.
 */
#include "activation.h"

namespace fostrel {
namespace {

constexpr int kServerUnreachable = 3;

}  // namespace

Activation DecideActivation(BoolRead setting, BoolRead status) {
  if (setting.error != 0) return Activation::kLeaveAlone;
  if (status.error == kServerUnreachable) return Activation::kLeaveAlone;
  // Setting true with status error 10 gives true, hence kEnable.
  bool statusValue = status.error == 0 ? status.value : setting.value;
  return setting.value || statusValue ? Activation::kEnable : Activation::kDisable;
}

}  // namespace fostrel
