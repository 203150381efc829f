#pragma once
// Plots as inline SVG for the HTML reports (the controller's and the demo's): axes with ticks,
// gridlines and units, a legend, vertical marks for condition changes, horizontal reference
// lines for what was configured, and a stated cause in place of an empty plot. Plain code:
// tested natively.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelo::plot {

struct Series {
  enum class Style { kLine, kDots, kBars, kRug };  // kRug: short ticks on the x axis (lost datagrams)
  std::string label;
  std::string color = "#2a6fd6";
  Style style = Style::kLine;
  std::vector<std::pair<double, double>> points;  // x, y (a kRug ignores y)
  double barWidth = 0;                             // kBars: in x units
};

struct Marker {  // a vertical line across the plot, labelled at the top (labels of close marks stacked)
  double x = 0;
  std::string label;
};

struct Reference {  // a horizontal dashed line
  double y = 0;
  std::string label;
  std::string color = "#d62728";
};

struct PlotSpec {
  std::string title;
  std::string xLabel;  // with its unit: "time (s)"
  std::string yLabel;  // "added delay (ms)"
  double width = 900;
  double height = 280;
  std::optional<double> xMin, xMax, yMin, yMax;  // unset: from the data
  std::vector<Series> series;
  std::vector<Marker> markers;
  std::vector<Reference> references;
  std::string emptyNote;  // shown across the plot when no series has a point
};

// One <svg> element.
std::string RenderPlot(const PlotSpec& spec);

// Around five round tick values covering [low, high] (1, 2, 5 times a power of ten).
std::vector<double> NiceTicks(double low, double high, int approximateCount = 5);

// A histogram of `values` as bars over [low, high] in `bins` bins (values outside are counted
// in the end bins).
Series Histogram(const std::vector<double>& values, double low, double high, int bins, std::string label,
                 std::string color);

// Text for HTML: & < > " escaped.
std::string HtmlEscape(std::string_view text);

// The page around plots: a title, a style sheet, and `body`.
std::string HtmlPage(const std::string& title, const std::string& body);

}  // namespace tarvelo::plot
