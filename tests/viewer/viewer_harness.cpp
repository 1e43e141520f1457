/*
 * Drives the viewer without a display: input is queued on the ImGui context, frame() draws one
 * frame and keeps its logged text, and tests look at that text or the viewer's state. Widgets are
 * reached by recomputing the IDs ImGui derives from labels and their enclosing scopes, so a
 * renamed label or an added scope in the viewer breaks the lookups here. Input takes effect only
 * when a frame runs, which is why the input methods end by drawing.
 */
#include "viewer/viewer_harness.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace quorl::testing {

namespace {
constexpr const char* kHostWindow = "Vistrel";

ImGuiID hash(const char* label, ImGuiID seed) { return ImHashStr(label, 0, seed); }

// Looks in the current context, so callers set theirs first. Null until a frame has drawn the tab
// bar.
ImGuiTabBar* main_tab_bar() {
    return ImGui::GetCurrentContext()->TabBars.GetByKey(hash("GraphsTabBar", ImHashStr(kHostWindow)));
}
}  // namespace

ViewerHarness::ViewerHarness() : plot_context(qplot::CreateContext()) {}

ViewerHarness::~ViewerHarness() {
    // Workers in flight read the plots' series: let them end while the series live.
    for (Plot* plot : {&viewer.diff_plot, &viewer.up_plot}) {
        plot->wait_for_statistics();
    }
    qplot::DestroyContext(plot_context);
}

void ViewerHarness::frame() {
    gui_.frame([this] {
        qplot::SetCurrentContext(plot_context);
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::LogToBuffer();
        ImGui::Begin(kHostWindow, nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_MenuBar);
        viewer.draw_frame();
        ImGui::End();
        // Copied after End, when the whole window has been logged, and before LogFinish, which
        // clears the buffer.
        text_ = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
    });
}

void ViewerHarness::press(ImGuiKeyChord chord) {
    ImGuiIO& io = gui_.io();
    // Splits the chord: Ctrl+S leaves S as the key, and the loops send Ctrl around it. Press and
    // release get a frame each, so the viewer sees the key held down in one.
    const ImGuiKey key = static_cast<ImGuiKey>(chord & ~ImGuiMod_Mask_);
    const ImGuiKey mods[] = {ImGuiMod_Ctrl, ImGuiMod_Shift, ImGuiMod_Alt};
    for (ImGuiKey mod : mods) {
        if (chord & mod) {
            io.AddKeyEvent(mod, true);
        }
    }
    io.AddKeyEvent(key, true);
    frame();
    io.AddKeyEvent(key, false);
    for (ImGuiKey mod : mods) {
        if (chord & mod) {
            io.AddKeyEvent(mod, false);
        }
    }
    frame();
}

void ViewerHarness::activate(ImGuiID id) {
    // Several harnesses can live at once, and ImGui's current context is global.
    ImGui::SetCurrentContext(gui_.context());
    // Only a request: the item reacts when the next frame submits it. An ID of 0 activates
    // nothing.
    ImGui::ActivateItemByID(id);
    frame();
}

void ViewerHarness::type(const std::string& text) {
    gui_.io().AddInputCharactersUTF8(text.c_str());
    frame();
}

// Follows the nesting window, tab bar, tab, label, each hash seeding the next.
ImGuiID ViewerHarness::editor_id(const char* label) const {
    const ImGuiID tab_bar = hash("GraphsTabBar", ImHashStr(kHostWindow));
    return hash(label, hash("Editor", tab_bar));
}

ImGuiWindow* ViewerHarness::editor_child(const char* name) const {
    ImGui::SetCurrentContext(gui_.context());
    // A child window is named after its parent, its own name and its identifier there.
    char buffer[256];
    ImFormatString(buffer, sizeof buffer, "%s/%s_%08X", kHostWindow, name, editor_id(name));
    return ImGui::FindWindowByName(buffer);
}

ImGuiID ViewerHarness::detail_panel_id(const char* label) const {
    const ImGuiWindow* panel = editor_child("DetailPanel");
    // 0 when the panel has not been drawn yet.
    return panel != nullptr ? hash(label, panel->ID) : 0;
}

ImGuiID ViewerHarness::detail_panel_id(const char* group, const char* label) const {
    const ImGuiWindow* panel = editor_child("DetailPanel");
    return panel != nullptr ? hash(label, hash(group, panel->ID)) : 0;
}

ImGuiID ViewerHarness::menu_id(const char* label) const {
    return hash(label, hash("##MenuBar", ImHashStr(kHostWindow)));
}

ImGuiID ViewerHarness::popup_item_id(const char* label) const {
    ImGui::SetCurrentContext(gui_.context());
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // The last entry is the innermost popup. Its window is null between the request to open it and
    // the first frame that draws it.
    if (g.OpenPopupStack.empty() || g.OpenPopupStack.back().Window == nullptr) {
        return 0;
    }
    return hash(label, g.OpenPopupStack.back().Window->ID);
}

void ViewerHarness::click_tab(const char* label) {
    ImGui::SetCurrentContext(gui_.context());
    ImGuiTabBar* bar = main_tab_bar();
    ASSERT_NE(bar, nullptr);
    const ImGuiTabItem* tab = ImGui::TabBarFindTabByID(bar, hash(label, bar->ID));
    ASSERT_NE(tab, nullptr) << label;
    ImGuiIO& io = gui_.io();
    // Aims at the tab's middle. The pointer moves a frame before the button goes down, so that the
    // tab is already hovered when clicked.
    io.AddMousePosEvent(bar->BarRect.Min.x + tab->Offset + 0.5f * tab->Width, bar->BarRect.GetCenter().y);
    frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
    frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
    frame();
}

bool ViewerHarness::tab_selected(const char* label) const {
    ImGui::SetCurrentContext(gui_.context());
    const ImGuiTabBar* bar = main_tab_bar();
    return bar != nullptr && bar->SelectedTabId == hash(label, bar->ID);
}

void ViewerHarness::open_editor_tab() {
    activate(hash("Editor", hash("GraphsTabBar", ImHashStr(kHostWindow))));
    // Activating the tab only queues its selection; the second frame draws its contents.
    frame();
}

}  // namespace quorl::testing
