// Replays a prompt's drawing operations with cairo, text laid out by Pango.
#pragma once

#include <cairo.h>

#include <vector>

#include "app/prompts/draw_ops.h"

namespace quobex::platform {

void PaintOps(cairo_t* cr, const std::vector<app::prompts::DrawOp>& ops);

}  // namespace quobex::platform
