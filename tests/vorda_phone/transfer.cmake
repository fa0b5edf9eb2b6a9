# As the outgoing calls: the daemon and its gateway built first.
include(${CMAKE_CURRENT_LIST_DIR}/call_out.cmake)
