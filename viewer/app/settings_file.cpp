#include "settings_file.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorl::app {

std::string settings_file() {
    namespace fs = std::filesystem;
    fs::path folder;
    // An empty or relative value is to be ignored, as the XDG base directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && fs::path(config).is_absolute()) {
        folder = fs::path(config) / "quorl";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
        folder = fs::path(home) / ".config" / "quorl";
    } else {
        return {};
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return {};
    }
    return (folder / "imgui.ini").string();
}

}  // namespace quorl::app
