#include "cbor_plugin.h"
