# The daemon, its gateway and the relay stand-in are built before the tests run them.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
if(TARGET vorda)
    add_dependencies(${test_target} vorda socksrelay)
endif()
# Each case runs the daemon, the relay and SIPp in a network namespace and a
# platform root of its own.
set(own_namespace TRUE)
# Six keep-alive passes 30 s apart; a silent server's 20 s.
set(long_cases "*Unanswered*:*Silent*")
