# Installs the core component of the build at BUILD_DIR into a fresh prefix, builds EXAMPLE
# against it with the project at CONSUMER_DIR, runs the program for a moment and checks the
# tick file it wrote. The installed headers are the public ones only, and each compiles alone.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
    endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component core)
foreach(header probe.h file.h tick_format.h)
    if(NOT EXISTS ${prefix}/include/quorl/${header})
        message(FATAL_ERROR "include/quorl/${header} was not installed")
    endif()
endforeach()
foreach(header recorder_client.h recorder_detail.h blackbox_history.h socket_setup.h
               huge_pages.h fail_stop_output.h output_file.h)
    if(EXISTS ${prefix}/include/quorl/${header})
        message(FATAL_ERROR "include/quorl/${header} is the library's own but was installed")
    endif()
endforeach()
# One source file per installed header, which includes that header alone.
file(GLOB installed RELATIVE ${prefix}/include/quorl ${prefix}/include/quorl/*.h)
foreach(header ${installed})
    file(WRITE ${WORK_DIR}/headers/${header}.cpp "#include <quorl/${header}>\n")
endforeach()
run("configure" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLE=${EXAMPLE}
    -DQUORL_VERSION_WANTED=${VERSION} -DHEADER_CHECK_DIR=${WORK_DIR}/headers)
run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("run" ${WORK_DIR}/build/instrumented_loop ${WORK_DIR}/loop.tick 0.2 1)
file(SIZE ${WORK_DIR}/loop.tick size)
if(size LESS 100)
    message(FATAL_ERROR "the example wrote ${size} bytes")
endif()
