/*
 * Builds plots as SVG text, and the HTML page that holds them, by appending markup to strings.
 * RenderPlot first settles the axis ranges from the spec and the data, then makes two mappings
 * from data to pixels that the later drawing steps share. SVG paints in document order, so the
 * order of the appends decides what covers what: frame and grid lie under the markers, then come
 * series, reference lines, the note for an empty plot and the legend. No state outlives a call.
 */
#include "tools/plot/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvelo::plot {
namespace {

// Margins in pixels around the plot area; they hold the title and legend above, the tick texts and
// axis labels at the left and below. A 900 by 280 plot keeps an area of 810 by 198.
constexpr double kLeft = 70, kRight = 20, kTop = 34, kBottom = 48;
constexpr double kMarkerRowPixels = 11, kMarkerCharPixels = 5.8;  // 10-pixel sans-serif

std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Shows just the decimals the step needs, at most six: a step of 20 gives none, 0.2 gives one,
// 0.05 gives two. A value within a millionth of a step from zero is printed as plain 0, since
// repeated addition can leave a tiny negative rest that would read "-0.0".
std::string TickText(double value, double step) {
  char text[32];
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  std::snprintf(text, sizeof text, "%.*f", std::min(decimals, 6), std::fabs(value) < step * 1e-6 ? 0.0 : value);
  return text;
}

// The first finite value sets both ends, so low and high are either both set or both empty. NaN
// and infinities are skipped and cannot spoil an axis.
void Extend(std::optional<double>& low, std::optional<double>& high, double value) {
  if (!std::isfinite(value)) return;
  low = low.has_value() ? std::min(*low, value) : value;
  high = high.has_value() ? std::max(*high, value) : value;
}

// A line's points in pixels, drawn the same with fewer of them: within each pixel column only
// the first, lowest, highest and last, and no point in the middle of a level run. A page of
// hundreds of thousands of reports stays one a browser draws.
template <typename ToX, typename ToY>
std::vector<std::pair<double, double>> LinePixels(const std::vector<std::pair<double, double>>& points, ToX px,
                                                  ToY py) {
  std::vector<std::pair<double, double>> kept;
  size_t i = 0;
  while (i < points.size()) {
    const double column = std::floor(px(points[i].first));
    size_t end = i, low = i, high = i;
    while (end < points.size() && std::floor(px(points[end].first)) == column) {
      // Pixel y grows downwards, so the larger py is the lower value.
      if (py(points[end].second) > py(points[low].second)) low = end;
      if (py(points[end].second) < py(points[high].second)) high = end;
      ++end;
    }
    // In index order, so the line visits the points in their original sequence. With a column of
    // indices 10 to 19, the lowest at 17 and the highest at 12, the picks are 10, 12, 17, 19.
    // Equal picks end up next to each other, which is why comparing with the previous one is
    // enough to drop repeats.
    size_t picks[] = {i, std::min(low, high), std::max(low, high), end - 1};
    for (size_t k = 0; k < 4; ++k) {
      if (k > 0 && picks[k] == picks[k - 1]) continue;
      const std::pair<double, double> point(px(points[picks[k]].first), py(points[picks[k]].second));
      const size_t n = kept.size();
      // Level to within what is drawn (a tenth of a pixel): 32-bit builds compute in wider
      // registers, so the same y can differ in its last bits.
      auto level = [&](const std::pair<double, double>& a) { return std::fabs(a.second - point.second) < 0.05; };
      // Two level points must already be kept, so the start of the run stays. Points at one height
      // in columns 10, 11, 12 and 13 leave only those at 10 and 13.
      if (n >= 2 && level(kept[n - 1]) && level(kept[n - 2])) {
        kept[n - 1] = point;  // the level run goes on: its last point moves along
      } else {
        kept.push_back(point);
      }
    }
    i = end;
  }
  return kept;
}

}  // namespace

// Works in a single pass, so the ampersands it writes are not escaped again. Apostrophes stay as
// they are: in an attribute the result belongs between double quotes.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes the smallest of 1, 2, 5 or 10 times a power of ten that is not below the ideal spacing.
// For 0 to 100 with a count of 8 the ideal is 12.5, the power 10 and the step 20, which gives 0,
// 20, 40, 60, 80, 100. An empty or reversed range is treated as one unit long.
std::vector<double> NiceTicks(double low, double high, int approximateCount) {
  if (!(high > low)) high = low + 1;
  const double raw = (high - low) / std::max(1, approximateCount);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  // The small tolerances keep a tick at either end that rounding would push just outside. The
  // limit of 50 also ends the loop where the step is too small to change t.
  for (double t = std::ceil(low / step - 1e-9) * step; t <= high + step * 1e-9 && ticks.size() < 50; t += step) {
    ticks.push_back(t);
  }
  return ticks;
}

Series Histogram(const std::vector<double>& values, double low, double high, int bins, std::string label,
                 std::string color) {
  Series series;
  series.label = std::move(label);
  series.color = std::move(color);
  series.style = Series::Style::kBars;
  // Nothing to divide into bins: the series keeps its label and colour but has no points.
  if (bins < 1 || !(high > low)) return series;
  std::vector<int> counts(static_cast<size_t>(bins), 0);
  const double width = (high - low) / bins;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    // With 0 to 10 in 5 bins the width is 2: 3.1 goes to bin 1, while 10 itself would give bin 5
    // and is clamped to 4.
    const int bin = std::clamp(static_cast<int>(std::floor((v - low) / width)), 0, bins - 1);
    ++counts[static_cast<size_t>(bin)];
  }
  series.barWidth = width;
  for (int i = 0; i < bins; ++i) {
    // The point is the bin's centre, because RenderPlot draws a bar half its width to either side.
    series.points.emplace_back(low + width * (i + 0.5), counts[static_cast<size_t>(i)]);
  }
  return series;
}

std::string RenderPlot(const PlotSpec& spec) {
  // Limits given in the spec win; the data fills in only those left unset.
  std::optional<double> xLow = spec.xMin, xHigh = spec.xMax, yLow = spec.yMin, yHigh = spec.yMax;
  std::optional<double> dataXLow, dataXHigh, dataYLow, dataYHigh;
  bool any = false;
  for (const Series& s : spec.series) {
    for (const auto& [x, y] : s.points) {
      any = true;
      Extend(dataXLow, dataXHigh, s.style == Series::Style::kBars ? x - s.barWidth / 2 : x);
      if (s.style == Series::Style::kBars) Extend(dataXLow, dataXHigh, x + s.barWidth / 2);
      if (s.style != Series::Style::kRug) Extend(dataYLow, dataYHigh, y);
    }
  }
  // References and labelled or unlabelled markers widen the automatic ranges too, but do not set
  // `any`: a plot with nothing else still counts as empty.
  for (const Reference& r : spec.references) Extend(dataYLow, dataYHigh, r.y);
  for (const Marker& m : spec.markers) Extend(dataXLow, dataXHigh, m.x);
  if (!xLow) xLow = dataXLow.value_or(0);
  if (!xHigh) xHigh = dataXHigh.value_or(1);
  // The axis starts at zero unless the data goes below it. The top gets 8 percent of headroom, so
  // a highest value of 50 gives 54.
  if (!yLow) yLow = std::min(0.0, dataYLow.value_or(0));
  if (!yHigh) yHigh = dataYHigh.value_or(1) * 1.08;
  // px and py divide by these spans, so neither may be zero.
  if (!(*xHigh > *xLow)) xHigh = *xLow + 1;
  if (!(*yHigh > *yLow)) yHigh = *yLow + 1;

  const double plotW = spec.width - kLeft - kRight, plotH = spec.height - kTop - kBottom;
  // px does not clamp, so an x outside the range lands outside the plot area, and the steps below
  // that must avoid this check it themselves. py clamps to the edges and turns the axis over: with
  // a range of 0 to 54 and an area 198 high, 27 lands at 34 + 198 - 99 = 133.
  auto px = [&](double x) { return kLeft + (x - *xLow) / (*xHigh - *xLow) * plotW; };
  auto py = [&](double y) { return kTop + plotH - (std::clamp(y, *yLow, *yHigh) - *yLow) / (*yHigh - *yLow) * plotH; };

  std::string svg = "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(spec.width) +
                    "\" height=\"" + Num(spec.height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<text x=\"" + Num(kLeft) + "\" y=\"16\" font-size=\"13\" font-weight=\"bold\">" + HtmlEscape(spec.title) +
         "</text>\n";
  svg += "<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(kTop) + "\" width=\"" + Num(plotW) + "\" height=\"" + Num(plotH) +
         "\" fill=\"#fff\" stroke=\"#888\"/>\n";

  const std::vector<double> xTicks = NiceTicks(*xLow, *xHigh, 8);
  const std::vector<double> yTicks = NiceTicks(*yLow, *yHigh, 5);
  // NiceTicks returns only the values, so the step TickText needs is taken from the first two.
  const double xStep = xTicks.size() > 1 ? xTicks[1] - xTicks[0] : 1;
  const double yStep = yTicks.size() > 1 ? yTicks[1] - yTicks[0] : 1;
  for (double t : xTicks) {
    // Drops a tick that the tolerance in NiceTicks let through just beyond the axis.
    if (t < *xLow || t > *xHigh) continue;
    svg += "<line x1=\"" + Num(px(t)) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(px(t)) + "\" y2=\"" +
           Num(kTop + plotH + 4) + "\" stroke=\"#e4e4e4\"/>";
    svg += "<text x=\"" + Num(px(t)) + "\" y=\"" + Num(kTop + plotH + 16) + "\" text-anchor=\"middle\">" +
           TickText(t, xStep) + "</text>\n";
  }
  for (double t : yTicks) {
    if (t < *yLow || t > *yHigh) continue;
    svg += "<line x1=\"" + Num(kLeft - 4) + "\" y1=\"" + Num(py(t)) + "\" x2=\"" + Num(kLeft + plotW) + "\" y2=\"" +
           Num(py(t)) + "\" stroke=\"#e4e4e4\"/>";
    svg += "<text x=\"" + Num(kLeft - 7) + "\" y=\"" + Num(py(t) + 4) + "\" text-anchor=\"end\">" + TickText(t, yStep) +
           "</text>\n";
  }
  svg += "<text x=\"" + Num(kLeft + plotW / 2) + "\" y=\"" + Num(spec.height - 8) + "\" text-anchor=\"middle\">" +
         HtmlEscape(spec.xLabel) + "</text>\n";
  svg += "<text transform=\"translate(14," + Num(kTop + plotH / 2) + ") rotate(-90)\" text-anchor=\"middle\">" +
         HtmlEscape(spec.yLabel) + "</text>\n";

  // Each mark's label in the first row down where it clears the labels before it, so that
  // close marks (a ramp's steps) are all labelled; past the rows the plot has room for, the
  // row whose last label ends first.
  std::vector<double> rowEnds;
  // An area 198 high gives 194 / 11, so 17 rows.
  const size_t maxRows = std::max<size_t>(1, static_cast<size_t>((plotH - 4) / kMarkerRowPixels));
  for (const Marker& m : spec.markers) {
    if (m.x < *xLow || m.x > *xHigh) continue;
    svg += "<line x1=\"" + Num(px(m.x)) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(px(m.x)) + "\" y2=\"" +
           Num(kTop + plotH) + "\" stroke=\"#9467bd\" stroke-width=\"1.5\"/>";
    if (m.label.empty()) {
      svg += "\n";
      continue;
    }
    // Right of the line, or left of it where the label would run off the plot's right.
    const double textWidth = kMarkerCharPixels * static_cast<double>(m.label.size());
    // In a plot 900 wide, a 10-character label at pixel 860 would end at 921, past 898, so it
    // starts at 799 instead.
    const bool before = px(m.x) + 3 + textWidth > spec.width - 2;
    const double left = before ? px(m.x) - 3 - textWidth : px(m.x) + 3;
    size_t row = 0;
    while (row < rowEnds.size() && rowEnds[row] > left) ++row;
    if (row == rowEnds.size() && rowEnds.size() < maxRows) {
      // A placeholder: the real end is stored below, once the row is settled.
      rowEnds.push_back(0);
    } else if (row == rowEnds.size()) {
      row = static_cast<size_t>(std::min_element(rowEnds.begin(), rowEnds.end()) - rowEnds.begin());
    }
    // The extra 4 pixels keep a gap before the next label in the row.
    rowEnds[row] = left + textWidth + 4;
    svg += "<text x=\"" + Num(before ? px(m.x) - 3 : left) + "\" y=\"" +
           Num(kTop + 11 + kMarkerRowPixels * static_cast<double>(row)) + "\" fill=\"#6a3d9a\" font-size=\"10\"" +
           (before ? " text-anchor=\"end\">" : ">") + HtmlEscape(m.label) + "</text>\n";
  }

  for (const Series& s : spec.series) {
    if (s.style == Series::Style::kLine && !s.points.empty()) {
      std::string path;
      for (const auto& [x, y] : LinePixels(s.points, px, py)) path += (path.empty() ? "M" : " L") + Num(x) + " " + Num(y);
      svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + s.color + "\" stroke-width=\"1.5\"/>\n";
    } else {
      for (const auto& [x, y] : s.points) {
        if (s.style == Series::Style::kDots) {
          svg += "<circle cx=\"" + Num(px(x)) + "\" cy=\"" + Num(py(y)) + "\" r=\"1.6\" fill=\"" + s.color + "\"/>";
        } else if (s.style == Series::Style::kBars) {
          // Bars are drawn half a pixel short so that neighbours stay apart, but at least half a
          // pixel wide so that narrow ones still show.
          const double left = px(x - s.barWidth / 2), right = px(x + s.barWidth / 2);
          svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(py(y)) + "\" width=\"" + Num(std::max(0.5, right - left - 0.5)) +
                 "\" height=\"" + Num(py(*yLow) - py(y)) + "\" fill=\"" + s.color + "\"/>";
        } else {  // rug
          svg += "<line x1=\"" + Num(px(x)) + "\" y1=\"" + Num(kTop + plotH) + "\" x2=\"" + Num(px(x)) + "\" y2=\"" +
                 Num(kTop + plotH - 9) + "\" stroke=\"" + s.color + "\"/>";
        }
      }
      svg += "\n";
    }
  }
  for (const Reference& r : spec.references) {
    // Without this check py would clamp the line to an edge, where it would be read as a value it
    // does not have.
    if (r.y < *yLow || r.y > *yHigh) continue;
    svg += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(py(r.y)) + "\" x2=\"" + Num(kLeft + plotW) + "\" y2=\"" +
           Num(py(r.y)) + "\" stroke=\"" + r.color + "\" stroke-dasharray=\"6 4\" stroke-width=\"1.5\"/>\n";
  }
  if (!any && !spec.emptyNote.empty()) {
    svg += "<text x=\"" + Num(kLeft + plotW / 2) + "\" y=\"" + Num(kTop + plotH / 2) +
           "\" text-anchor=\"middle\" font-size=\"14\" fill=\"#b00\">" + HtmlEscape(spec.emptyNote) + "</text>\n";
  }

  // Legend: every labelled series and reference, in a row above the plot, right-aligned.
  std::vector<std::pair<std::string, std::string>> entries;  // label, swatch markup
  for (const Series& s : spec.series) {
    if (!s.label.empty()) entries.emplace_back(s.label, s.color);
  }
  for (const Reference& r : spec.references) {
    // The prefix marks a dashed swatch; the loop below tests for it and strips its five characters
    // to get the colour back.
    if (!r.label.empty()) entries.emplace_back(r.label, "dash:" + r.color);
  }
  double x = kLeft + plotW;
  // Goes backwards because x moves left from the right edge, which leaves the entries reading left
  // to right in their own order.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const double textWidth = 6.2 * static_cast<double>(it->first.size());
    // Of the 26 pixels, 20 lie before the text for the swatch and its gap, and 6 separate the
    // entry from the next one.
    x -= textWidth + 26;
    const bool dashed = it->second.rfind("dash:", 0) == 0;
    const std::string color = dashed ? it->second.substr(5) : it->second;
    svg += dashed ? "<line x1=\"" + Num(x) + "\" y1=\"26\" x2=\"" + Num(x + 16) + "\" y2=\"26\" stroke=\"" + color +
                        "\" stroke-dasharray=\"4 3\" stroke-width=\"2\"/>"
                  : "<rect x=\"" + Num(x + 3) + "\" y=\"21\" width=\"10\" height=\"10\" fill=\"" + color + "\"/>";
    svg += "<text x=\"" + Num(x + 20) + "\" y=\"30\">" + HtmlEscape(it->first) + "</text>\n";
  }
  return svg + "</svg>\n";
}

// The title is escaped, but body goes in as it is and must already be markup. The svg.plot style
// matches the class RenderPlot writes; row and fail are there for the body to use.
std::string HtmlPage(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title>\n<style>body{font-family:sans-serif;margin:1.5em;color:#222}pre{background:#f4f4f4;padding:1em;"
         "overflow-x:auto}.row{display:flex;flex-wrap:wrap;gap:12px;align-items:flex-start}"
         "svg.plot{border:1px solid #ddd;background:#fafafa;margin:4px 0}.fail{color:#b00;font-weight:bold}"
         "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}"
         "th{background:#eee}td:first-child,th:first-child{text-align:left}</style></head><body>\n<h1>" +
         HtmlEscape(title) + "</h1>\n" + body + "</body></html>\n";
}

}  // namespace tarvelo::plot
