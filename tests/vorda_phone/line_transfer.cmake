# The daemon and its gateway are built before the tests run them.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
# Each case runs the daemon and its peers in a network namespace and a
# platform root of its own: the whole run need not run alone.
set(own_namespace TRUE)
