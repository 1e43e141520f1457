# Turns TrueType files into C++ byte arrays at build time, so that no generated source and no
# font file is ever committed.
#
# Included (include(QuorlFonts)), it defines
#   quorl_embed_font(<out_var> SYMBOL <c_name> FILE <font.ttf>)
# which adds a build rule writing ${CMAKE_CURRENT_BINARY_DIR}/<c_name>.cpp with
#   extern const unsigned char <c_name>[];          (the file's bytes)
#   extern const std::size_t <c_name>_size;         (their count)
# and appends that source to <out_var>. The rule reruns when the font or this file changes.
#
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P QuorlFonts.cmake), it writes
# one such source. Pure CMake keeps the build free of helper programs; a 750 kB font takes
# under a second.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    foreach(_var INPUT OUTPUT SYMBOL)
        if(NOT DEFINED ${_var})
            message(FATAL_ERROR "QuorlFonts.cmake: -D${_var}=... is required")
        endif()
    endforeach()
    file(READ "${INPUT}" _hex HEX)
    string(LENGTH "${_hex}" _digits)
    math(EXPR _bytes "${_digits} / 2")
    if(_bytes EQUAL 0)
        message(FATAL_ERROR "QuorlFonts.cmake: ${INPUT} is empty")
    endif()
    string(REGEX REPLACE "(..)" "0x\\1," _body "${_hex}")
    # 24 bytes a line keeps the lines under 130 columns and the file readable in an editor.
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" _body "${_body}")
    # Written next to the target and renamed, so that an interrupted build leaves no half file.
    file(WRITE "${OUTPUT}.part"
         "// Generated at build time from ${INPUT} by cmake/QuorlFonts.cmake.\n"
         "#include <cstddef>\n\n"
         "extern const unsigned char ${SYMBOL}[];\n"
         "extern const std::size_t ${SYMBOL}_size;\n\n"
         "alignas(4) const unsigned char ${SYMBOL}[${_bytes}] = {\n${_body}\n};\n"
         "const std::size_t ${SYMBOL}_size = ${_bytes};\n")
    file(RENAME "${OUTPUT}.part" "${OUTPUT}")
    return()
endif()

include_guard(GLOBAL)

set(_QUORL_FONTS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(quorl_embed_font out_var)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SYMBOL;FILE" "")
    if(NOT arg_SYMBOL OR NOT arg_FILE)
        message(FATAL_ERROR "quorl_embed_font: SYMBOL and FILE are required")
    endif()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${arg_SYMBOL}.cpp")
    add_custom_command(
        OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" "-DINPUT=${arg_FILE}" "-DOUTPUT=${output}"
                "-DSYMBOL=${arg_SYMBOL}" -P "${_QUORL_FONTS_SCRIPT}"
        DEPENDS "${arg_FILE}" "${_QUORL_FONTS_SCRIPT}"
        COMMENT "Embedding ${arg_FILE}"
        VERBATIM)
    set(${out_var} ${${out_var}} "${output}" PARENT_SCOPE)
endfunction()
