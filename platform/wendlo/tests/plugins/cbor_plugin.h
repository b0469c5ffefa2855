// A test plug-in whose metadata moc writes (Qt 5.15's CBOR form).
#pragma once

#include "test_plugin_base.h"

class MocPlugin : public TestPluginBase {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "com.norvane.test.moc")
  Q_INTERFACES(IPlugIn)

 public:
  MocPlugin() : TestPluginBase("MocPlugin", true) {}
};
