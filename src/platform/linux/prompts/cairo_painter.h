// Replays a prompt's drawing operations with cairo, text laid out by Pango, and measures texts as
// it lays them out, for the prompts' fitting (app/prompts/text_fit.h).
#pragma once

#include <cairo.h>

#include <vector>

#include "app/prompts/draw_ops.h"
#include "app/prompts/text_fit.h"

namespace quobex::platform {

void paintOps(cairo_t* cr, const std::vector<app::prompts::DrawOp>& ops);

// Texts measured as paintOps draws them on `cr`'s surface; `cr` must outlive the measure's use.
app::prompts::MeasureText pangoMeasure(cairo_t* cr);

// Where a text operation's ink lands when paintOps draws it (client pixels, before its rectangle
// clips it), and whether its end was cut off with an ellipsis.
struct TextInk {
  app::prompts::Rect ink;
  bool ellipsized = false;
};
TextInk paintedTextInk(cairo_t* cr, const app::prompts::TextOp& t);

}  // namespace quobex::platform
