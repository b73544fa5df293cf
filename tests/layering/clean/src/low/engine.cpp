#include "low/engine.h"

// Not module includes: a header under a folder that is no module, and a header beside the file.
#include <sys/types.h>

#include "parts.h"

int lowEngine() { return 1; }
