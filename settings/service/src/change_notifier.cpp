#include "change_notifier.h"
