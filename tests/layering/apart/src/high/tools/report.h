#pragma once

// A folder without a rule may include any folder of its module.
#include "high/page/view.h"
