#pragma once

#include "low/engine.h"
