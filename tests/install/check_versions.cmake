# Each program or module given says VERSION as its version.
function(expect_version what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0 OR NOT out STREQUAL VERSION)
        message(FATAL_ERROR "${what} says '${out}' (exit ${result}, ${err}), the project is ${VERSION}")
    endif()
endfunction()

expect_version("quorl --version" ${QUORL} --version)
if(QUORL_GUI)
    expect_version("quorl_gui --version" ${QUORL_GUI} --version)
endif()
if(PYTHON)
    expect_version("quorl.__version__" ${CMAKE_COMMAND} -E env PYTHONPATH=${PYTHON_PATH}
                   ${PYTHON} -c "print(__import__('quorl').__version__)")
endif()
