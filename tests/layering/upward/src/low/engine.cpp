#include "low/engine.h"

#include "../high/app.h"
