/*
 * Turns daily counter totals into a PNG line chart with PLplot. write_chart groups the totals into
 * one line per counter and takes the x range from the days and the y range from the totals. It
 * then sets colours and the pngcairo device, and draws each line with a colour and style pair plus
 * an outside legend. Failures reported through the PLplot abort handler are collected in
 * plot_error, which all calls share and which is cleared at the start of each. The chart is
 * rejected afterwards if an error was recorded or the file is missing or empty.
 */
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

// PLplot reports a failed call through its abort handler and carries on; the first
// message is kept and the chart refused.
std::string plot_error;
void on_plot_error(PLCHAR_VECTOR message) {
  if (plot_error.empty()) plot_error = message ? message : "plotting failed";
}

// Reads "Y-M-D" as midnight UTC through timegm, after making the year 1900-based and the month
// 0-based. Text after the day is not rejected.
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
  // low starts at 0 and high at 1, so the y axis always includes 0 and never has zero height.
  // All-zero totals give the range 0 to 1.1.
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
  // Half a day on each side, so a chart of a single day still spans one full day.
  last += seconds_per_day / 2;
  high += (high - low) * 0.1;

  // Cleared so an earlier chart's error is not reported for this one.
  plot_error.clear();
  plsabort(on_plot_error);
  // A white page, black text and axes, and fourteen line colours that read on white.
  static const PLINT palette[14][3] = {
      {31, 119, 180},  {255, 127, 14}, {44, 160, 44},  {214, 39, 40}, {148, 103, 189}, {140, 86, 75}, {227, 119, 194},
      {127, 127, 127}, {188, 189, 34}, {23, 190, 207}, {0, 0, 128},   {128, 0, 0},     {0, 100, 0},   {85, 85, 0}};
  plscolbg(255, 255, 255);
  plscol0(15, 0, 0, 0);
  for (PLINT i = 0; i < 14; ++i) plscol0(i + 1, palette[i][0], palette[i][1], palette[i][2]);
  plsdev("pngcairo");
  plsfnam(png_path.c_str());
  plsetopt("geometry", "1200x700");
  plinit();
  pladv(0);
  plcol0(15);  // black on the white background
  plschr(0.0, 0.8);
  plvpor(0.1, 0.72, 0.12, 0.9);
  plwind(first, last, low, high);
  pltimefmt("%Y-%m-%d");
  // The "d" option labels the x axis as dates in the pltimefmt format.
  plbox("bcnstd", 0.0, 0, "bcnstv", 0.0, 0);
  pllab("day (UTC)", "daily total", "tessary-stats: daily totals per counter");

  std::vector<std::string> names;
  std::vector<PLINT> colours, styles, options;
  std::vector<PLFLT> widths;
  int index = 0;
  for (auto& [counter, points] : lines) {
    // Sorting by x makes each line run left to right whatever order the totals came in.
    std::sort(points.begin(), points.end());
    std::vector<PLFLT> xs, ys;
    for (const auto& [x, y] : points) {
      xs.push_back(x);
      ys.push_back(y);
    }
    // Counters are iterated in map order, by name. The colour cycles every 14 counters and the
    // line style advances after each full cycle: index 15 gets colour 2 and style 2.
    const PLINT colour = 1 + index % 14;
    const PLINT style = 1 + (index / 14) % 8;
    plcol0(colour);
    pllsty(style);
    plwidth(2.0);
    plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
    // A line through one point draws nothing, so a marker shows a counter with a single day.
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
  // The legend sits outside to the right, in the space the viewport leaves beyond 0.72.
  pllegend(&legend_width, &legend_height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
           PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.03, 0.0, 0.06, 0, 15, 1, count, 1, count, options.data(), 1.0,
           0.55, 1.6, 0.0, text_colours.data(), texts.data(), nullptr, nullptr, nullptr, nullptr, colours.data(),
           styles.data(), widths.data(), nullptr, nullptr, nullptr, nullptr);
  plend();
  // Checked after plend so the stream is closed whatever happened.
  if (!plot_error.empty()) throw std::runtime_error("chart: " + plot_error);
  std::error_code ec;
  // Also catches a device that wrote nothing without calling the abort handler.
  if (!std::filesystem::exists(png_path, ec) || std::filesystem::file_size(png_path, ec) == 0)
    throw std::runtime_error("could not write \"" + png_path + "\"");
}

}  // namespace tsy::stats
