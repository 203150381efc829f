/*
 * Draws the rate plot with GDI and keeps what it draws. Each plot window owns one PlotState on the
 * heap, reached through a pointer in the window's extra bytes that is set at WM_NCCREATE and freed
 * at WM_NCDESTROY. SetPlotData copies new data into that state and invalidates the window; the
 * WM_PAINT that follows draws the whole picture again from the copy. RegisterPlotClass has to
 * succeed before a plot window can be created, since it reserves those extra bytes.
 */
#include "tools/gui/plot_view_win32.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvelo::gui {
namespace {

constexpr COLORREF kSentColor = RGB(0, 90, 200);
constexpr COLORREF kReceivedColor = RGB(0, 150, 60);
constexpr COLORREF kMarkColor = RGB(200, 60, 0);
constexpr COLORREF kGridColor = RGB(225, 225, 225);

// The scale starts at kMinScale, so a plot painted before its first SetPlotData still has usable
// grid labels, 0 B/s to 1 kB/s. The font is borrowed from whoever sent WM_SETFONT: it is not
// deleted here and must stay valid while the window paints with it.
struct PlotState {
  PlotData data{{}, {}, {}, RateHistory::kMinScale};
  std::string caption;
  HFONT font = nullptr;
};

// Null before WM_NCCREATE and after WM_NCDESTROY, so callers test the result.
PlotState* StateOf(HWND window) { return reinterpret_cast<PlotState*>(GetWindowLongPtrA(window, 0)); }

// Units are decimal, and %g drops trailing zeros: 750 gives "750 B/s", 1000 gives "1 kB/s" and
// 1250 gives "1.25 kB/s".
std::string RateText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%g MB/s", bytesPerSecond / 1e6);
  } else if (bytesPerSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%g kB/s", bytesPerSecond / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%g B/s", bytesPerSecond);
  }
  return text;
}

// Maps fractions of the plot to pixels. GDI's y grows downward, so heights are taken off the
// bottom: with top 20 and bottom 120, y = 0.25 lands on 120 - 25 = 95.
void DrawLine(HDC dc, const std::vector<PlotPoint>& points, const RECT& area, COLORREF color, int width) {
  if (points.empty()) return;
  std::vector<POINT> screen;
  const double w = area.right - area.left, h = area.bottom - area.top;
  for (const PlotPoint& p : points) {
    // Keeps the line inside the plot vertically; fmax also turns a NaN into 0.
    const double y = std::fmin(std::fmax(p.y, 0.0), 1.0);
    screen.push_back({area.left + static_cast<LONG>(std::lround(p.x * w)),
                      area.bottom - static_cast<LONG>(std::lround(y * h))});
  }
  HPEN pen = CreatePen(PS_SOLID, width, color);
  HGDIOBJ old = SelectObject(dc, pen);
  // Polyline needs at least two points, so a lone sample is drawn as a one-pixel stroke.
  if (screen.size() == 1) {
    MoveToEx(dc, screen[0].x, screen[0].y, nullptr);
    LineTo(dc, screen[0].x + 1, screen[0].y);
  } else {
    Polyline(dc, screen.data(), static_cast<int>(screen.size()));
  }
  // A pen must be out of the device context before it is deleted.
  SelectObject(dc, old);
  DeleteObject(pen);
}

void Paint(HWND window, HDC target) {
  PlotState* state = StateOf(window);
  RECT client;
  GetClientRect(window, &client);
  // Drawn off screen, then copied: no flicker at four updates a second.
  HDC dc = CreateCompatibleDC(target);
  // Made to match the target, not the new memory context: that one starts with a monochrome
  // bitmap, and a bitmap compatible with it would lose the colours.
  HBITMAP bitmap = CreateCompatibleBitmap(target, client.right, client.bottom);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  FrameRect(dc, &client, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
  if (state != nullptr) {
    // Without a font the context's default stays selected, and the null oldFont tells the end of
    // the function that there is nothing to put back.
    HGDIOBJ oldFont = state->font != nullptr ? SelectObject(dc, state->font) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    const int line = metrics.tmHeight > 0 ? metrics.tmHeight : 14;
    const int pad = line / 3 + 1;
    // Room for the rate of each grid line on the left and the time of each under the plot.
    int labelWidth = 0;
    // Measures the same five labels that are drawn further down, so the left margin fits the
    // widest. At a scale of 5000 they run 0 B/s, 1.25, 2.5, 3.75 and 5 kB/s.
    for (int i = 0; i <= 4; ++i) {
      const std::string label = RateText(state->data.scaleBytesPerSecond * i / 4);
      SIZE extent{};
      GetTextExtentPoint32A(dc, label.c_str(), static_cast<int>(label.size()), &extent);
      labelWidth = std::max<int>(labelWidth, extent.cx);
    }
    // The top leaves a row for the caption and legend, the bottom two rows for the times and the
    // axis title.
    RECT area{client.left + pad * 2 + labelWidth, client.top + line * 3 / 2 + pad * 2, client.right - pad * 3,
              client.bottom - line * 2 - pad * 2};
    // In a window too small for the margins the plot is left out, but the caption is still drawn.
    if (area.right > area.left && area.bottom > area.top) {
      HPEN grid = CreatePen(PS_SOLID, 1, kGridColor);
      HGDIOBJ oldPen = SelectObject(dc, grid);
      for (int i = 0; i <= 4; ++i) {  // quarters of the scale, and every 15 s
        // Multiplying before dividing puts i = 4 exactly on the edge: a height of 102 gives
        // offsets 0, 25, 51, 76 and 102.
        const int y = area.bottom - (area.bottom - area.top) * i / 4;
        MoveToEx(dc, area.left, y, nullptr);
        LineTo(dc, area.right, y);
        const int x = area.left + (area.right - area.left) * i / 4;
        MoveToEx(dc, x, area.top, nullptr);
        LineTo(dc, x, area.bottom);
      }
      SelectObject(dc, oldPen);
      DeleteObject(grid);
      SetTextColor(dc, RGB(90, 90, 90));
      for (int i = 0; i <= 4; ++i) {
        const std::string rate = RateText(state->data.scaleBytesPerSecond * i / 4);
        const int y = area.bottom - (area.bottom - area.top) * i / 4;
        RECT cell{client.left + pad, y - line / 2, area.left - pad, y + line / 2};
        DrawTextA(dc, rate.c_str(), -1, &cell, DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX | DT_VCENTER);
        static const char* const kTimes[] = {"-60 s", "-45 s", "-30 s", "-15 s", "now"};
        const int x = area.left + (area.right - area.left) * i / 4;
        // The ends inside the plot's width, clear of the rate labels.
        RECT when{i == 0 ? x : x - 40, area.bottom + 2, i == 4 ? x : x + 40, area.bottom + 2 + line};
        DrawTextA(dc, kTimes[i], -1, &when,
                  (i == 0 ? DT_LEFT : i == 4 ? DT_RIGHT : DT_CENTER) | DT_SINGLELINE | DT_NOPREFIX);
      }
      RECT axis{area.left, area.bottom + 2 + line, area.right, area.bottom + 2 + 2 * line};
      DrawTextA(dc, "time (seconds before now)", -1, &axis, DT_CENTER | DT_SINGLELINE | DT_NOPREFIX);
      // Dotted pens need a width of 1; a wider one would come out solid.
      HPEN markPen = CreatePen(PS_DOT, 1, kMarkColor);
      oldPen = SelectObject(dc, markPen);
      for (double mark : state->data.marks) {
        const int x = area.left + static_cast<int>(std::lround(mark * (area.right - area.left)));
        MoveToEx(dc, x, area.top, nullptr);
        LineTo(dc, x, area.bottom);
      }
      SelectObject(dc, oldPen);
      DeleteObject(markPen);
      const int width = line >= 24 ? 3 : 2;  // thicker at high DPI
      // Received goes first, so the sent line is the one on top where both run together.
      DrawLine(dc, state->data.received, area, kReceivedColor, width);
      DrawLine(dc, state->data.sent, area, kSentColor, width);
    }
    const std::string caption = state->caption.empty() ? "select a process to plot its rates" : state->caption;
    RECT text{client.left + pad, client.top + pad, client.right - pad, client.top + pad + line};
    SetTextColor(dc, RGB(0, 0, 0));
    DrawTextA(dc, caption.c_str(), -1, &text, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    if (!state->caption.empty()) {
      const std::string legend = "sent   received   settings changed   (bytes per second)";
      SIZE extent{};
      GetTextExtentPoint32A(dc, legend.c_str(), static_cast<int>(legend.size()), &extent);
      // The legend is measured as a whole to align it right, then written word by word, each in
      // its line's colour.
      int x = text.right - extent.cx;
      const struct {
        const char* word;
        COLORREF color;
      } parts[] = {{"sent   ", kSentColor}, {"received   ", kReceivedColor}, {"settings changed   ", kMarkColor}};
      for (const auto& part : parts) {
        SetTextColor(dc, part.color);
        TextOutA(dc, x, text.top, part.word, static_cast<int>(std::strlen(part.word)));
        SIZE size{};
        GetTextExtentPoint32A(dc, part.word, static_cast<int>(std::strlen(part.word)), &size);
        x += size.cx;
      }
      SetTextColor(dc, RGB(90, 90, 90));
      // The prefix cut off here must stay spelled like the parts joined together; what remains is
      // "(bytes per second)".
      const std::string rest = legend.substr(std::strlen("sent   received   settings changed   "));
      TextOutA(dc, x, text.top, rest.c_str(), static_cast<int>(rest.size()));
    }
    if (oldFont != nullptr) SelectObject(dc, oldFont);
  }
  BitBlt(target, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
  // The bitmap, too, has to be deselected before it can be deleted.
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
}

LRESULT CALLBACK PlotProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      // Goes on to DefWindowProcA, whose result for this message lets the creation continue.
      SetWindowLongPtrA(window, 0, reinterpret_cast<LONG_PTR>(new PlotState));
      break;
    case WM_NCDESTROY:
      delete StateOf(window);
      // Cleared so that a later StateOf gives null instead of the freed state.
      SetWindowLongPtrA(window, 0, 0);
      break;
    case WM_SETFONT:
      if (PlotState* state = StateOf(window)) state->font = reinterpret_cast<HFONT>(wParam);
      // The low word of lParam is the sender's request for an immediate redraw.
      if (LOWORD(lParam) != 0) InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is erased: Paint fills the whole client area, and erasing first
      // would flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint also validates the window; without it WM_PAINT would keep coming.
      HDC dc = BeginPaint(window, &paint);
      Paint(window, dc);
      EndPaint(window, &paint);
      return 0;
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

bool RegisterPlotClass(HINSTANCE instance) {
  WNDCLASSA plotClass = {};
  plotClass.lpfnWndProc = PlotProc;
  plotClass.hInstance = instance;
  // Room for the PlotState pointer at index 0; Windows starts these bytes at zero, which StateOf
  // reads as null.
  plotClass.cbWndExtra = sizeof(LONG_PTR);
  plotClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  plotClass.lpszClassName = kPlotClass;
  return RegisterClassA(&plotClass) != 0;
}

// `plot` must be a window of kPlotClass, because its extra bytes are read as a PlotState pointer.
// The data is copied, so the caller's may go away after the call.
void SetPlotData(HWND plot, const PlotData& data, const std::string& caption) {
  PlotState* state = StateOf(plot);
  if (state == nullptr) return;
  state->data = data;
  state->caption = caption;
  InvalidateRect(plot, nullptr, FALSE);
}

}  // namespace tarvelo::gui
