# The daemon and its gateway are built before the tests run them.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
# Each case runs the daemon, dante and SIPp in a network namespace and a
# platform root of its own.
set(own_namespace TRUE)
# Six keep-alive passes 30 s apart.
set(long_cases "*Unanswered*")
