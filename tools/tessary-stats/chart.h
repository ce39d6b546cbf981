// The daily totals as a PNG line chart (PLplot's cairo PNG device): one line per
// counter over the days, dates along the x axis, a legend beside the plot.
#pragma once

#include <string>
#include <vector>

#include "stats_book.h"

namespace tsy::stats {

// Throws std::runtime_error when there is nothing to draw or the file cannot be made.
void write_chart(const std::vector<daily_total>& totals, const std::string& png_path);

}  // namespace tsy::stats
