# Strict warnings for the project's own targets only; third-party sources keep their own.
# CI turns them into errors (QUORL_WARNINGS_AS_ERRORS, set by `make test` under CI=1), so that no
# warning lands unseen.
option(QUORL_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)
function(quorl_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion
                                             $<$<BOOL:${QUORL_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()
