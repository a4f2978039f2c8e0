// Process control.
#include "platform/process.h"
