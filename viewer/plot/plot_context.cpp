#include "plot_context.h"

namespace qplot {
namespace {

// The current context, as Dear ImGui keeps its own: one per thread that draws, set by the
// program, never created behind its back.
Context* g_current = nullptr;

}  // namespace

Context* CreateContext() {
    Context* ctx = new Context();
    if (g_current == nullptr) {
        g_current = ctx;
    }
    return ctx;
}

void DestroyContext(Context* ctx) {
    if (ctx == nullptr) {
        ctx = g_current;
    }
    if (ctx == g_current) {
        g_current = nullptr;
    }
    delete ctx;
}

Context* GetCurrentContext() {
    return g_current;
}

void SetCurrentContext(Context* ctx) {
    g_current = ctx;
}

Context& context() {
    IM_ASSERT(g_current != nullptr && "No current qplot context: call qplot::CreateContext()");
    return *g_current;
}

PlotState& current_plot() {
    Context& ctx = context();
    IM_ASSERT(ctx.current_plot != nullptr && "Only valid between BeginPlot and EndPlot");
    return *ctx.current_plot;
}

bool is_auto(const ImVec4& color) {
    return color.w < 0.0f;
}

}  // namespace qplot
