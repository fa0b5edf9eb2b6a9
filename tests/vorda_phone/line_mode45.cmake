# The unit tests run mgw; the black-box cases also run the daemon, each in
# a network namespace and a platform root of its own.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
set(own_namespace TRUE)
# No answer within the 32 s the stack allows at least.
set(long_cases "*UnansweredCallRingsAgainThenTimesOut*")
