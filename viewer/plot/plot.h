#pragma once

// qplot: a small plotting layer drawn with Dear ImGui's draw lists, for the viewer's curves.
// Its calls have the names, arguments and meaning of the ImPlot calls they stand for, so a
// call site reads like ImPlot code: BeginPlot, Setup*, Plot*, EndPlot, once per frame.
//
// Everything runs on the thread that runs Dear ImGui, between ImGui::NewFrame and
// ImGui::Render, with a Dear ImGui context and a qplot context current.

#include <imgui.h>

namespace qplot {

// Holds every plot's state (view, legend, input in progress) across frames. Plots are keyed
// by the Dear ImGui ID of their title in the ID stack at BeginPlot.
struct Context;

// Prints a tick label for `value` into `buff` (capacity `size`); returns what snprintf
// returns. `user_data` is the pointer given to SetupAxisFormat.
using Formatter = int (*)(double value, char* buff, int size, void* user_data);

enum Axis { Axis_X1 = 0, Axis_Y1 = 1, Axis_COUNT };

// How an axis maps values to distance, with the values of ImPlotScale: linearly, or by their
// decimal logarithm (positive values only; counts that span decades).
enum Scale_ { Scale_Linear = 0, Scale_Log10 = 2 };

// Ticks of an axis whose values are not plain decimals (elapsed time, clock time): its own
// ladder of steps, and labels that know the step, so neighbouring labels always differ.
struct Ticker {
    // The smallest step of the ladder at or above `size`.
    double (*step_at_least)(double size, void* data) = nullptr;
    // Prints `value`, a multiple of `step`, into `buff`; returns what snprintf returns.
    int (*format)(double value, double step, char* buff, int size, void* data) = nullptr;
    void* data = nullptr;
    // Ticks sit where value + shift is a multiple of the step (a clock axis: on whole minutes
    // of the day rather than whole minutes since the start).
    double shift = 0.0;
};

// Same values and meaning as ImGuiCond: None and Always apply on every call, Once only when
// the plot or item does not exist yet.
enum Cond { Cond_None = 0, Cond_Always = 1, Cond_Once = 2 };

enum PlotFlags_ {
    PlotFlags_None = 0,
    PlotFlags_NoLegend = 1 << 1,    // no legend, hence no toggling of items
    PlotFlags_NoInputs = 1 << 3,    // no pan, zoom, box zoom, fit or legend clicks
    PlotFlags_Crosshairs = 1 << 8,  // horizontal and vertical lines through the hovered point
};

enum LineFlags_ {
    LineFlags_None = 0,
    // Where the line has a point or more for every two pixel columns it spans, it is painted
    // per column into an image of the plot area (at most one pixel run per column) instead of
    // drawn as triangles: the look of a 1-pixel line without anti-aliasing, at a small part of
    // the cost for curves of thousands of points. Such lines lie under every other item drawn
    // after the first of them in the plot. Elsewhere the line is drawn as usual.
    LineFlags_Dense = 1 << 10,
};
enum ScatterFlags_ { ScatterFlags_None = 0 };
enum BarsFlags_ { BarsFlags_None = 0 };

// Marker shapes. None (the automatic value) draws no markers on lines and circles in scatter.
enum Marker_ {
    Marker_None = -1,
    Marker_Circle = 0,
    Marker_Square,
    Marker_Diamond,
    Marker_Up,
    Marker_Down,
    Marker_Left,
    Marker_Right,
    Marker_Cross,
    Marker_Plus,
    Marker_Asterisk,
    Marker_COUNT
};

// "Choose for me" values of the SetNext*Style calls.
inline constexpr float AUTO = -1.0f;
inline constexpr ImVec4 AUTO_COL{0.0f, 0.0f, 0.0f, -1.0f};

struct Range {
    double Min = 0.0;
    double Max = 0.0;
    double Size() const { return Max - Min; }
    bool Contains(double value) const { return value >= Min && value <= Max; }
};

struct Rect {
    Range X;
    Range Y;
};

struct PlotPoint {
    double x = 0.0;
    double y = 0.0;
};

// One plotted item as its legend knows it. Lives as long as the plot, also across frames in
// which the item is not submitted, so that its Show state survives.
// Flags of PlotLine and PlotScatter.
enum ItemFlags {
    ItemFlags_None = 0,
    ItemFlags_NoLegend = 1 << 0,  // drawn, but not listed in the legend
};

struct Item {
    ImGuiID ID = 0;
    ImU32 Color = 0;   // line colour: the last one set explicitly, else an automatic one
    bool Show = true;  // false when hidden from the legend; hidden items are not drawn
    bool SeenThisFrame = false;
    bool LegendHovered = false;
};

// ---- Context -------------------------------------------------------------------------------

// Creates a context; it becomes current if none is.
Context* CreateContext();
// Destroys `ctx`, or the current context when null; a destroyed current context is unset.
// Call it before destroying the Dear ImGui context it drew in (it gives textures back to it).
void DestroyContext(Context* ctx = nullptr);
Context* GetCurrentContext();
void SetCurrentContext(Context* ctx);

// ---- Plot ----------------------------------------------------------------------------------

// Starts a plot of `size` pixels (negative: fill the available space minus that much; zero: a
// default size). The text of `title_id` before "##" is shown as a title. Returns false when
// the plot is not visible; call EndPlot only when it returned true.
bool BeginPlot(const char* title_id, const ImVec2& size = ImVec2(-1, 0), int flags = 0);
void EndPlot();

// Formats the tick labels of `axis` (default "%g"). Call right after BeginPlot, before any
// call that reads limits or plots items.
void SetupAxisFormat(Axis axis, Formatter formatter, void* data = nullptr);
// Steps and labels of `axis` from `ticker` instead of decimal steps and a formatter. Call
// right after BeginPlot.
void SetupAxisTicker(Axis axis, const Ticker& ticker);

// Sets the scale of `axis` (Scale_Linear by default, every frame). On a Log10 axis limits that
// reach zero or below are moved above zero, and items' non-positive values are not drawn there
// (a bar's base at 0 lies below the plot area). Call right after BeginPlot.
void SetupAxisScale(Axis axis, int scale);

// Sets the limits of `axis` for the next BeginPlot. Once: only if that plot does not exist
// yet; Always: on every call, and input does not move the axis in that frame.
void SetNextAxisLimits(Axis axis, double v_min, double v_max, Cond cond = Cond_Once);

// The limits of this frame, after input: what the items are drawn against.
Rect GetPlotLimits();
bool IsPlotHovered();
// The mouse position in plot coordinates.
PlotPoint GetPlotMousePos();
// The plot area (inside the axes) in screen pixels.
ImVec2 GetPlotPos();
ImVec2 GetPlotSize();
// Conversions between plot coordinates and screen pixels of this frame.
ImVec2 PlotToPixels(double x, double y);
PlotPoint PixelsToPlot(const ImVec2& pix);

// ---- Items ---------------------------------------------------------------------------------

// Sets the Show state of the next item; with Once only when that item is created.
void HideNextItem(bool hidden = true, Cond cond = Cond_Once);
void SetNextLineStyle(const ImVec4& col = AUTO_COL, float weight = AUTO);
void SetNextMarkerStyle(int marker = Marker_None, float size = AUTO, const ImVec4& fill = AUTO_COL,
                        float weight = AUTO, const ImVec4& outline = AUTO_COL);
// Fill of the next item's areas (bars): `col`, or its line colour when AUTO_COL, with its
// alpha multiplied by `alpha_mod` (AUTO: 1).
void SetNextFillStyle(const ImVec4& col = AUTO_COL, float alpha_mod = AUTO);

// Draws `count` points as one polyline. Point i is read at index (offset + i) mod count, its
// coordinates `stride` bytes apart, so interleaved {x, y} pairs work with xs = &p[0].x,
// ys = &p[0].y, stride = sizeof(p[0]). Non-finite points break the line. Calls with one
// label in one frame form one legend item; the identity of an item is its label's part after
// "###" if any, and the legend shows the part before "##".
void PlotLine(const char* label_id, const double* xs, const double* ys, int count, int flags = 0,
              int offset = 0, int stride = sizeof(double));
// Draws a marker at each point; same data layout and identity rules as PlotLine.
void PlotScatter(const char* label_id, const double* xs, const double* ys, int count, int flags = 0,
                 int offset = 0, int stride = sizeof(double));

// Draws a bar `bar_size` wide (in x units) centred at each x, from 0 to its y: filled with the
// fill style and outlined with the line style. Same data layout and identity rules as PlotLine.
void PlotBars(const char* label_id, const double* xs, const double* ys, int count, double bar_size,
              int flags = 0, int offset = 0, int stride = sizeof(double));

// The current plot's item with this label, submitted in this frame or earlier; null if none.
Item* GetItem(const char* label_id);

// A popup of the legend entry `label_id`, opened by releasing `mouse_button` over it. Call
// after the item was plotted, before EndPlot; when it returns true, fill the popup with
// Dear ImGui widgets and call EndLegendPopup.
bool BeginLegendPopup(const char* label_id, ImGuiMouseButton mouse_button = ImGuiMouseButton_Right);
void EndLegendPopup();

}  // namespace qplot
