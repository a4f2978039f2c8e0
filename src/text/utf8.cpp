// UTF-8 conversion.
#include "text/utf8.h"
