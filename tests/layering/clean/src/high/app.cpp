/*
 * Reaches lowEngine() through high/app.h, which includes low/engine.h, and returns 1 + 1 = 2.
 */
#include "high/app.h"

int highApp() { return lowEngine() + 1; }
