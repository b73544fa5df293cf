#pragma once

#include "high/store/shelf.h"
