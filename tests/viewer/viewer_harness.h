#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "plot/plot.h"
#include "viewer/headless_imgui.h"
#include "viewer/viewer.h"

namespace quorl::testing {

// The viewer in its host window, as quorl_gui runs it, on a headless context. Keeps the text
// each frame rendered, and reaches widgets by their ImGui identifiers.
class ViewerHarness {
public:
    ViewerHarness();
    ~ViewerHarness();

    // One frame of the host window with the viewer's content.
    void frame();
    // A key chord held for one frame, then released.
    void press(ImGuiKeyChord chord);
    // Activates a widget (a button is pressed, a text field starts editing) on the next frame.
    void activate(ImGuiID id);
    // Types into the text field being edited.
    void type(const std::string& text);

    // Identifiers of widgets in the Editor tab, in its detail panel and its curve list.
    ImGuiID editor_id(const char* label) const;
    ImGuiID detail_panel_id(const char* label) const;
    ImGuiID detail_panel_id(const char* group, const char* label) const;
    // A button of the modal dialog or the menu that is open.
    ImGuiID popup_item_id(const char* label) const;
    // A menu of the host window's menu bar.
    ImGuiID menu_id(const char* label) const;
    // A child window of the Editor tab ("CurveList", "DetailPanel"); null before it was drawn.
    ImGuiWindow* editor_child(const char* name) const;
    // Selects the Editor tab, as a click on it would.
    void open_editor_tab();
    // Clicks a tab of the main tab bar with the mouse, through the input queue as a user
    // would, so that a dialog that blocks the window blocks the click.
    void click_tab(const char* label);
    // The main tab bar's tab `label` is the selected one.
    bool tab_selected(const char* label) const;

    // Everything rendered as text in the last frame.
    const std::string& text() const { return text_; }
    bool shows(const std::string& fragment) const { return text_.find(fragment) != std::string::npos; }

    HeadlessImGui& gui() { return gui_; }

    qplot::Context* plot_context;
    HeadlessImGui gui_;
    Viewer viewer;

private:
    std::string text_;
};

}  // namespace quorl::testing
