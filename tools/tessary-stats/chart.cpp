#include "chart.h"

#include <plplot.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace tsy::stats {
namespace {

constexpr double seconds_per_day = 86400.0;

double day_seconds(const std::string& day) {
  std::tm parts{};
  if (std::sscanf(day.c_str(), "%d-%d-%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday) != 3)
    throw std::runtime_error("bad day \"" + day + "\"");
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(::timegm(&parts));
}

}  // namespace

void write_chart(const std::vector<daily_total>& totals, const std::string& png_path) {
  if (totals.empty()) throw std::runtime_error("no totals to draw");
  std::map<std::string, std::vector<std::pair<double, double>>> lines;
  double first = 1e300, last = -1e300, low = 0, high = 1;
  for (const auto& t : totals) {
    const double x = day_seconds(t.day);
    const auto y = static_cast<double>(t.total);
    lines[t.counter].emplace_back(x, y);
    first = std::min(first, x);
    last = std::max(last, x);
    low = std::min(low, y);
    high = std::max(high, y);
  }
  // One day of room on both sides, a tenth above the highest value.
  first -= seconds_per_day / 2;
  last += seconds_per_day / 2;
  high += (high - low) * 0.1;

  plsdev("pngcairo");
  plsfnam(png_path.c_str());
  plsetopt("geometry", "1200x700");
  plscolbg(255, 255, 255);
  plinit();
  plcol0(15);  // black on the white background
  plvpor(0.08, 0.72, 0.12, 0.9);
  plwind(first, last, low, high);
  pltimefmt("%Y-%m-%d");
  plbox("bcnstd", 0.0, 0, "bcnstv", 0.0, 0);
  pllab("day (UTC)", "daily total", "tessary-stats: daily totals per counter");

  std::vector<std::string> names;
  std::vector<PLINT> colours, styles, options;
  std::vector<PLFLT> widths;
  int index = 0;
  for (auto& [counter, points] : lines) {
    std::sort(points.begin(), points.end());
    std::vector<PLFLT> xs, ys;
    for (const auto& [x, y] : points) {
      xs.push_back(x);
      ys.push_back(y);
    }
    const PLINT colour = 1 + index % 14;  // cmap0 without the background and black
    const PLINT style = 1 + (index / 14) % 8;
    plcol0(colour);
    pllsty(style);
    plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
    if (xs.size() == 1) plpoin(1, xs.data(), ys.data(), 17);
    names.push_back(counter);
    colours.push_back(colour);
    styles.push_back(style);
    options.push_back(PL_LEGEND_LINE);
    widths.push_back(1.0);
    ++index;
  }
  pllsty(1);
  plcol0(15);
  std::vector<const char*> texts;
  for (const auto& n : names) texts.push_back(n.c_str());
  std::vector<PLINT> text_colours(names.size(), 15);
  PLFLT legend_width = 0, legend_height = 0;
  const auto count = static_cast<PLINT>(names.size());
  pllegend(&legend_width, &legend_height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
           PL_POSITION_RIGHT | PL_POSITION_OUTSIDE | PL_POSITION_TOP, 0.02, 0.0, 0.06, 0, 15, 1, count, 1, count,
           options.data(), 1.0, 0.55, 1.6, 0.0, text_colours.data(), texts.data(), nullptr, nullptr, nullptr, nullptr,
           colours.data(), styles.data(), widths.data(), nullptr, nullptr, nullptr, nullptr);
  plend();
  std::error_code ec;
  if (!std::filesystem::exists(png_path, ec) || std::filesystem::file_size(png_path, ec) == 0)
    throw std::runtime_error("could not write \"" + png_path + "\"");
}

}  // namespace tsy::stats
