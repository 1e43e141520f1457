// One frame of the plotting layer drawing the viewer's zoomed-out worst case, 16 curves of 8000
// points, against what it cannot avoid: 16 bare ImDrawList::AddPolyline calls over the same
// points already in pixels, in an otherwise identical frame. Then the crowded case that the
// viewer paints per pixel column, 300 curves of 10 000 points, against the same 300 curves as
// bare polylines, and those 300 curves as the viewer draws them: each one's points in view taken
// from its samples (Serie::view_points, about two a pixel column) and painted. All run on a
// headless Dear ImGui context (no window, no GPU); the ratios are printed at the end, since
// absolute times on a shared machine are noise.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "ratio_reporter.h"
#include "core/log.h"
#include "viewer/serie.h"

namespace {

constexpr int kCurves = 16;
constexpr int kPoints = 8000;
constexpr ImVec2 kDisplay{1280.0f, 800.0f};

struct Point {
    double x, y;
};

// Curves like the viewer's downsampled jitter series: 120 s of time, values around 1 ms.
std::vector<std::vector<Point>> make_curves() {
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<std::vector<Point>> curves(kCurves);
    for (int c = 0; c < kCurves; ++c) {
        curves[c].resize(kPoints);
        for (int i = 0; i < kPoints; ++i) {
            const double x = i * (120.0 / kPoints);
            curves[c][i] = {x, 1.0 + 0.2 * c + 0.1 * std::sin(x * 0.3 + c) + noise(random)};
        }
    }
    return curves;
}

// A Dear ImGui context that runs frames without a window or GPU, answering the font atlas's
// texture requests as a renderer backend would.
class HeadlessFrames {
  public:
    HeadlessFrames() : context_(ImGui::CreateContext()) {
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        // As the OpenGL 3 backend: 128000 points need more than 16-bit indices from one base.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        plot_context_ = qplot::CreateContext();
        qplot::SetCurrentContext(plot_context_);
    }
    ~HeadlessFrames() {
        qplot::DestroyContext(plot_context_);
        for (ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
            if (texture->Status != ImTextureStatus_Destroyed) {
                texture->SetTexID(ImTextureID_Invalid);
                texture->SetStatus(ImTextureStatus_Destroyed);
            }
        }
        ImGui::DestroyContext(context_);
    }
    HeadlessFrames(const HeadlessFrames&) = delete;
    HeadlessFrames& operator=(const HeadlessFrames&) = delete;

    // One frame with a full-screen window whose contents `body` draws.
    void frame(const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = kDisplay;
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(kDisplay);
        ImGui::Begin("Bench", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
        for (ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
            if (texture->Status == ImTextureStatus_WantCreate) {
                texture->SetTexID(++next_texture_id_);
                texture->SetStatus(ImTextureStatus_OK);
            } else if (texture->Status == ImTextureStatus_WantUpdates) {
                texture->SetStatus(ImTextureStatus_OK);
            } else if (texture->Status == ImTextureStatus_WantDestroy) {
                texture->SetTexID(ImTextureID_Invalid);
                texture->SetStatus(ImTextureStatus_Destroyed);
            }
        }
    }

  private:
    ImGuiContext* context_;
    qplot::Context* plot_context_;
    ImTextureID next_texture_id_ = 0;
};

const std::vector<std::vector<Point>>& curves() {
    static const std::vector<std::vector<Point>> data = make_curves();
    return data;
}

// One styled line item per curve, inside a plot; with `pixels_out`, also each curve's points
// in pixels, for the bare baselines to draw.
void plot_lines(const std::vector<std::vector<Point>>& lines, const char* name, ImU32 (*color)(int),
                int flags, std::vector<std::vector<ImVec2>>* pixels_out) {
    char label[32];
    for (std::size_t c = 0; c < lines.size(); ++c) {
        const std::vector<Point>& points = lines[c];
        const int index = static_cast<int>(c);
        std::snprintf(label, sizeof label, "%s %d###%d", name, index, index);
        qplot::SetNextLineStyle(ImGui::ColorConvertU32ToFloat4(color(index)));
        qplot::PlotLine(label, &points[0].x, &points[0].y, static_cast<int>(points.size()), flags,
                        0, sizeof(Point));
        if (pixels_out != nullptr) {
            std::vector<ImVec2>& pixels = (*pixels_out)[c];
            pixels.clear();
            for (const Point& p : points) {
                pixels.push_back(qplot::PlotToPixels(p.x, p.y));
            }
        }
    }
}

ImU32 curve_color(int c) {
    return ImColor::HSV(static_cast<float>(c) / kCurves, 0.7f, 0.9f);
}

// The plot as the viewer draws it: limits fitted once, one styled line item per curve.
void plot_curves(std::vector<std::vector<ImVec2>>* pixels_out) {
    qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 120.0);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.5, 4.5);
    if (!qplot::BeginPlot("##Plot", ImVec2(-1, -1), qplot::PlotFlags_Crosshairs)) {
        return;
    }
    plot_lines(curves(), "curve", curve_color, 0, pixels_out);
    qplot::EndPlot();
}

void BM_PlotFrame(benchmark::State& state) {
    HeadlessFrames frames;
    frames.frame([] { plot_curves(nullptr); });
    for (auto _ : state) {
        frames.frame([] { plot_curves(nullptr); });
    }
    state.SetItemsProcessed(state.iterations() * kCurves * kPoints);
}
BENCHMARK(BM_PlotFrame)->Unit(benchmark::kMicrosecond);

// Frames that draw `curves` polylines of `points` pixel points each straight into the window's
// draw list; `plot` fills the points once, as the plot would place them.
template <typename Plot, typename Color>
void bare_polyline_frames(benchmark::State& state, int curves, int points, Plot plot, Color color) {
    HeadlessFrames frames;
    std::vector<std::vector<ImVec2>> pixels(static_cast<std::size_t>(curves));
    frames.frame([&] { plot(&pixels); });
    const auto body = [&] {
        ImDrawList* draw_list = ImGui::GetWindowDrawList();
        for (int c = 0; c < curves; ++c) {
            draw_list->AddPolyline(pixels[static_cast<std::size_t>(c)].data(), points, color(c),
                                   ImDrawFlags_None, 1.0f);
        }
    };
    frames.frame(body);
    for (auto _ : state) {
        frames.frame(body);
    }
    state.SetItemsProcessed(state.iterations() * curves * points);
}

// The same frame, but the window's draw list gets the plot's own pixel points directly.
void BM_BareAddPolylineFrame(benchmark::State& state) {
    bare_polyline_frames(state, kCurves, kPoints, plot_curves, curve_color);
}
BENCHMARK(BM_BareAddPolylineFrame)->Unit(benchmark::kMicrosecond);

constexpr int kDenseCurves = 300;
constexpr int kDensePoints = 10000;

// Like the viewer's 300 recordings of 10 s at 1 kHz: cycles of about 1 ms, each curve its own
// noise and a few spikes.
const std::vector<std::vector<Point>>& dense_curves() {
    static const std::vector<std::vector<Point>> data = [] {
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 0.02);
        std::vector<std::vector<Point>> made(kDenseCurves);
        for (int c = 0; c < kDenseCurves; ++c) {
            made[c].resize(kDensePoints);
            for (int i = 0; i < kDensePoints; ++i) {
                const double spike = (i * 7919 + c * 104729) % 2503 == 0 ? 0.8 : 0.0;
                made[c][i] = {i * 1e-3, 1.0 + noise(random) + spike};
            }
        }
        return made;
    }();
    return data;
}

ImU32 dense_color(int c) {
    return ImColor::HSV(static_cast<float>(c) / kDenseCurves, 0.7f, 0.9f);
}

// Every frame shows another view, as while the wheel zooms: the picture changes each time.
void plot_dense_curves(std::int64_t frame, std::vector<std::vector<ImVec2>>* pixels_out) {
    const double margin = (frame % 2 == 0) ? 0.0 : 0.25;
    qplot::SetNextAxisLimits(qplot::Axis_X1, margin, 10.0 - margin, qplot::Cond_Always);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.8, 2.0, qplot::Cond_Always);
    if (!qplot::BeginPlot("##Plot", ImVec2(-1, -1), qplot::PlotFlags_Crosshairs)) {
        return;
    }
    plot_lines(dense_curves(), "task", dense_color, qplot::LineFlags_Dense, pixels_out);
    qplot::EndPlot();
}

void BM_DenseFrame(benchmark::State& state) {
    HeadlessFrames frames;
    std::int64_t frame = 0;
    frames.frame([&] { plot_dense_curves(frame++, nullptr); });
    for (auto _ : state) {
        frames.frame([&] { plot_dense_curves(frame++, nullptr); });
    }
    state.SetItemsProcessed(state.iterations() * kDenseCurves * kDensePoints);
}
BENCHMARK(BM_DenseFrame)->Unit(benchmark::kMillisecond);

// The same curves as bare polylines over the plot's own pixel points, in an otherwise empty
// frame: what drawing them stroke by stroke would cost before any rasterising.
void BM_DenseBarePolylineFrame(benchmark::State& state) {
    bare_polyline_frames(
        state, kDenseCurves, kDensePoints,
        [](std::vector<std::vector<ImVec2>>* pixels) { plot_dense_curves(0, pixels); },
        dense_color);
}
BENCHMARK(BM_DenseBarePolylineFrame)->Unit(benchmark::kMillisecond);

// The jitter curves of 300 recordings of 10 s at 1 kHz, like those of dense_curves.
const std::vector<std::shared_ptr<quorl::Serie>>& dense_series() {
    static const std::vector<std::shared_ptr<quorl::Serie>> data = [] {
        // Without the loading line of every curve.
        const quorl::LogSink before = quorl::set_log_sink([](std::string_view) {});
        std::mt19937 random(11);
        std::normal_distribution<double> noise(0.0, 20'000.0);
        std::vector<std::shared_ptr<quorl::Serie>> made;
        for (int c = 0; c < kDenseCurves; ++c) {
            auto table = std::make_shared<quorl::CycleTable>();
            std::int64_t start = 0;
            for (int i = 0; i <= kDensePoints; ++i) {
                table->starts.push_back(start);
                const bool spike = (i * 7919 + c * 104729) % 2503 == 0;
                start += 1'000'000 + static_cast<std::int64_t>(noise(random)) +
                         (spike ? 800'000 : 0);
            }
            made.push_back(quorl::Serie::jitter("task", std::move(table),
                                                ImGui::ColorConvertU32ToFloat4(dense_color(c))));
        }
        quorl::set_log_sink(before);
        return made;
    }();
    return data;
}

// The plot as the viewer draws it while the wheel zooms: per curve its points in view, then
// the line item.
void plot_dense_series(std::int64_t frame, std::vector<quorl::Point>& points) {
    const double margin = (frame % 2 == 0) ? 0.0 : 0.25;
    qplot::SetNextAxisLimits(qplot::Axis_X1, margin, 10.0 - margin, qplot::Cond_Always);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.8, 2.0, qplot::Cond_Always);
    if (!qplot::BeginPlot("##Plot", ImVec2(-1, -1), qplot::PlotFlags_Crosshairs)) {
        return;
    }
    char label[32];
    const qplot::Rect limits = qplot::GetPlotLimits();
    const int columns = static_cast<int>(qplot::GetPlotSize().x);
    for (int c = 0; c < kDenseCurves; ++c) {
        const quorl::Serie& serie = *dense_series()[static_cast<std::size_t>(c)];
        serie.view_points(limits.X.Min, limits.X.Max, columns, points);
        std::snprintf(label, sizeof label, "task %d###%d", c, c);
        qplot::SetNextLineStyle(serie.color);
        qplot::PlotLine(label, &points[0].x, &points[0].y, static_cast<int>(points.size()),
                        qplot::LineFlags_Dense, 0, sizeof(quorl::Point));
    }
    qplot::EndPlot();
}

void BM_DenseSerieFrame(benchmark::State& state) {
    HeadlessFrames frames;
    std::vector<quorl::Point> points;
    std::int64_t frame = 0;
    frames.frame([&] { plot_dense_series(frame++, points); });
    for (auto _ : state) {
        frames.frame([&] { plot_dense_series(frame++, points); });
    }
    state.SetItemsProcessed(state.iterations() * kDenseCurves * kDensePoints);
}
BENCHMARK(BM_DenseSerieFrame)->Unit(benchmark::kMillisecond);

// The frame around both, for scale: what neither can avoid.
void BM_EmptyFrame(benchmark::State& state) {
    HeadlessFrames frames;
    frames.frame([] {});
    for (auto _ : state) {
        frames.frame([] {});
    }
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        std::printf("\nratios (same run):\n");
        const double bare = r.time("BM_BareAddPolylineFrame");
        if (bare > 0) {
            quorl::bench::print_ratio("plot frame, 16 curves x 8000 points",
                                      r.time("BM_PlotFrame") / bare, 1.5,
                                      "the same polylines drawn bare with AddPolyline");
            quorl::bench::print_ratio("empty frame", r.time("BM_EmptyFrame") / bare, 0,
                                      "the same polylines drawn bare with AddPolyline");
        }
        const double dense_bare = r.time("BM_DenseBarePolylineFrame");
        if (dense_bare > 0) {
            quorl::bench::print_ratio("plot frame, 300 crowded curves x 10000 points painted",
                                      r.time("BM_DenseFrame") / dense_bare, 1.5,
                                      "the same curves drawn bare with AddPolyline");
            quorl::bench::print_ratio("viewer frame, 300 curves x 10000 samples in view",
                                      r.time("BM_DenseSerieFrame") / dense_bare, 0,
                                      "the same curves drawn bare with AddPolyline");
        }
    });
}
