#pragma once

#include "low/parts.h"
#include "high/app.h"
