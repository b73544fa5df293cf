/*
 * Declares the low module's one function, including only the standard library and its own module.
 */
#pragma once

#include <vector>

#include "low/parts.h"

int lowEngine();
