#include "high/store/shelf.h"

#include "high/page/view.h"
