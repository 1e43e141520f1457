# Finds every third-party piece quorl builds against and turns each into a target.
#
# System-wide installs come first (find_package, pkg-config); the git-ignored .deps folder,
# which scripts/bootstrap.sh fills from Debian's newer suites, comes second. A missing piece
# stops the configuration with a message naming the command that installs it.
#
# Targets:   quorl::imgui (Dear ImGui + GLFW/OpenGL 3 backends + imgui_stdlib),
#            quorl::imgui_core (no backends, no GLFW or GL: for headless tests),
#            quorl::stb, ZLIB::ZLIB (viewer), argparse::argparse, Python::Module with nanobind_add_module(),
#            GTest::gtest, GTest::gtest_main, GTest::gmock (QUORL_BUILD_TESTS),
#            benchmark::benchmark (QUORL_BUILD_BENCH).
# Variables: QUORL_FONT_SANS, QUORL_FONT_MONO (TrueType files to embed),
#            QUORL_DEPS_DIR, QUORL_IMGUI_DIR.

include_guard(GLOBAL)

get_filename_component(_quorl_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(QUORL_DEPS_DIR "${_quorl_root}/.deps" CACHE PATH "Folder that scripts/bootstrap.sh fills")
set(_quorl_install_hint "Run scripts/bootstrap.sh from the repository root to install it.")
set(_quorl_found_summary "")

function(_quorl_missing)
    string(CONCAT what ${ARGV})
    message(FATAL_ERROR "${what}\n${_quorl_install_hint}")
endfunction()

# Finds CMake package <name> of at least <version>: system-wide first, then the copy of
# Debian package <deb> that bootstrap.sh unpacked into .deps/pkg. A macro, so that the
# <name>_FOUND and <name>_VERSION it sets reach the caller.
macro(_quorl_find_config name version deb)
    find_package(${name} ${version} CONFIG QUIET GLOBAL)
    if(NOT ${name}_FOUND)
        find_package(${name} ${version} CONFIG QUIET GLOBAL
                     PATHS "${QUORL_DEPS_DIR}/pkg/${deb}/usr" NO_DEFAULT_PATH)
    endif()
endmacro()

# --- Test and benchmark frameworks (Debian 12) --------------------------------------------

if(QUORL_BUILD_TESTS)
    find_package(GTest QUIET)
    if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gtest_main OR NOT TARGET GTest::gmock)
        _quorl_missing("GoogleTest with GoogleMock (Debian package libgtest-dev) not found.")
    endif()
    include(GoogleTest)
endif()

if(QUORL_BUILD_BENCH)
    find_package(benchmark CONFIG QUIET)
    if(NOT TARGET benchmark::benchmark)
        _quorl_missing("Google Benchmark (Debian package libbenchmark-dev) not found.")
    endif()
endif()

# --- Python and nanobind ------------------------------------------------------------------

# Debian's interpreter, because pytest is installed for it; a pyenv python3 earlier on PATH
# would otherwise win. Both are CPython 3.11, so the module loads in either.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the module is built for")
endif()
if(NOT QUORL_BUILD_PYTHON)
    # Only the tests' interpreter (pytest); nothing is built against Python.
    find_package(Python 3.11 COMPONENTS Interpreter)
else()
find_package(Python 3.11 COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND)
    _quorl_missing("Python 3.11 or newer with its development headers (Debian package python3-dev) not found.")
endif()

# nanobind's CMake code looks for robin-map itself, but without a version; Debian 12's 1.2
# lacks robin_map::erase_fast, which nanobind 2 calls. Importing a new enough
# tsl::robin_map first, globally, makes nanobind use it wherever a module is added.
_quorl_find_config(tsl-robin-map 1.3 robin-map-dev)

# A pip install of nanobind tells where its CMake files are and brings its own robin-map.
execute_process(COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
                OUTPUT_VARIABLE _quorl_nanobind_pip_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _quorl_nanobind_pip_result ERROR_QUIET)
if(_quorl_nanobind_pip_result EQUAL 0 AND IS_DIRECTORY "${_quorl_nanobind_pip_dir}")
    find_package(nanobind 2.0 CONFIG QUIET HINTS "${_quorl_nanobind_pip_dir}")
endif()
if(NOT nanobind_FOUND)
    _quorl_find_config(nanobind 2.0 nanobind-dev)
endif()
if(NOT nanobind_FOUND)
    _quorl_missing("nanobind 2.0 or newer (Debian package nanobind-dev of a newer suite) not found.")
endif()
if(NOT TARGET tsl::robin_map AND NOT IS_DIRECTORY "${nanobind_DIR}/../ext/robin_map/include")
    _quorl_missing("robin-map 1.3 or newer (Debian package robin-map-dev of a newer suite), "
                   "which nanobind needs, not found.")
endif()
list(APPEND _quorl_found_summary "nanobind ${nanobind_VERSION}")
if(TARGET tsl::robin_map)
    list(APPEND _quorl_found_summary "robin-map ${tsl-robin-map_VERSION}")
endif()
endif()  # QUORL_BUILD_PYTHON

# --- argparse -----------------------------------------------------------------------------

_quorl_find_config(argparse 3.0 libargparse-dev)
if(NOT TARGET argparse::argparse)
    _quorl_missing("argparse 3.0 or newer (Debian package libargparse-dev of a newer suite) not found.")
endif()
list(APPEND _quorl_found_summary "argparse ${argparse_VERSION}")

# --- What only the viewer needs ------------------------------------------------------------

if(QUORL_BUILD_VIEWER)
# --- stb_image_write (PNG screenshots) ----------------------------------------------------

find_path(QUORL_STB_INCLUDE_DIR stb_image_write.h PATH_SUFFIXES stb
          DOC "Folder holding stb_image_write.h")
if(NOT QUORL_STB_INCLUDE_DIR)
    _quorl_missing("stb_image_write.h (Debian package libstb-dev) not found.")
endif()
add_library(quorl_stb INTERFACE)
target_include_directories(quorl_stb SYSTEM INTERFACE "${QUORL_STB_INCLUDE_DIR}")
add_library(quorl::stb ALIAS quorl_stb)

# stb's own deflate is slow at every level; the screenshots are compressed with zlib's.
find_package(ZLIB QUIET)
if(NOT TARGET ZLIB::ZLIB)
    _quorl_missing("zlib (Debian package zlib1g-dev) not found.")
endif()
list(APPEND _quorl_found_summary "zlib ${ZLIB_VERSION_STRING}")

# --- Fonts the viewer compiles in ---------------------------------------------------------

set(QUORL_FONT_SANS /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
    CACHE FILEPATH "Proportional TrueType font the viewer embeds")
set(QUORL_FONT_MONO /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
    CACHE FILEPATH "Monospaced TrueType font the viewer embeds")
foreach(_quorl_font IN ITEMS "${QUORL_FONT_SANS}" "${QUORL_FONT_MONO}")
    if(NOT EXISTS "${_quorl_font}")
        _quorl_missing("Font ${_quorl_font} (Debian package fonts-dejavu-core) not found.")
    endif()
endforeach()

# --- GLFW 3 and OpenGL --------------------------------------------------------------------

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(GLFW3 QUIET IMPORTED_TARGET GLOBAL glfw3>=3.3)
endif()
if(NOT TARGET PkgConfig::GLFW3)
    _quorl_missing("GLFW 3.3 or newer (Debian packages pkg-config and libglfw3-dev) not found.")
endif()
find_package(OpenGL QUIET)
if(NOT TARGET OpenGL::GL)
    _quorl_missing("OpenGL (Debian package libgl-dev) not found.")
endif()

# --- Dear ImGui, compiled from source -----------------------------------------------------

# Debian packages Dear ImGui only as a shared library built against a newer C library, so
# the upstream sources are compiled here, without our warning flags (third-party code).
set(QUORL_IMGUI_DIR "${QUORL_DEPS_DIR}/imgui" CACHE PATH "Dear ImGui source tree (1.92 or newer)")
if(NOT EXISTS "${QUORL_IMGUI_DIR}/imgui.h")
    _quorl_missing("Dear ImGui sources not found in ${QUORL_IMGUI_DIR}.")
endif()
file(STRINGS "${QUORL_IMGUI_DIR}/imgui.h" _quorl_imgui_lines
     REGEX "^#define IMGUI_VERSION(_NUM)?[ \t]")
string(REGEX MATCH "IMGUI_VERSION_NUM[ \t]+([0-9]+)" _ "${_quorl_imgui_lines}")
set(_quorl_imgui_num "${CMAKE_MATCH_1}")
string(REGEX MATCH "IMGUI_VERSION[ \t]+\"([^\"]+)\"" _ "${_quorl_imgui_lines}")
set(QUORL_IMGUI_VERSION "${CMAKE_MATCH_1}")
# 1.92 lets the renderer own font textures (ImGuiBackendFlags_RendererHasTextures).
if(NOT _quorl_imgui_num OR _quorl_imgui_num LESS 19200)
    _quorl_missing("Dear ImGui ${QUORL_IMGUI_VERSION} found in ${QUORL_IMGUI_DIR}, 1.92 or newer "
                   "is needed for renderer-owned font textures (ImGuiBackendFlags_RendererHasTextures).")
endif()
list(PREPEND _quorl_found_summary "Dear ImGui ${QUORL_IMGUI_VERSION}")

add_library(quorl_imgui_core STATIC
    "${QUORL_IMGUI_DIR}/imgui.cpp"
    "${QUORL_IMGUI_DIR}/imgui_demo.cpp"
    "${QUORL_IMGUI_DIR}/imgui_draw.cpp"
    "${QUORL_IMGUI_DIR}/imgui_tables.cpp"
    "${QUORL_IMGUI_DIR}/imgui_widgets.cpp"
    "${QUORL_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp")
# SYSTEM keeps our strict warnings from firing inside Dear ImGui's headers.
target_include_directories(quorl_imgui_core SYSTEM PUBLIC
    "${QUORL_IMGUI_DIR}" "${QUORL_IMGUI_DIR}/misc/cpp")
# New code only: hides the API that 1.92 keeps for old programs. Public, because it changes
# the layout of some structs, so the library and its users must agree.
target_compile_definitions(quorl_imgui_core PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
add_library(quorl::imgui_core ALIAS quorl_imgui_core)

add_library(quorl_imgui STATIC
    "${QUORL_IMGUI_DIR}/backends/imgui_impl_glfw.cpp"
    "${QUORL_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp")
target_include_directories(quorl_imgui SYSTEM PUBLIC "${QUORL_IMGUI_DIR}/backends")
# The OpenGL 3 backend loads its functions with dlopen.
target_link_libraries(quorl_imgui PUBLIC quorl_imgui_core PkgConfig::GLFW3 OpenGL::GL ${CMAKE_DL_LIBS})
add_library(quorl::imgui ALIAS quorl_imgui)
endif()  # QUORL_BUILD_VIEWER

list(JOIN _quorl_found_summary ", " _quorl_found_summary)
message(STATUS "quorl dependencies: ${_quorl_found_summary}")
