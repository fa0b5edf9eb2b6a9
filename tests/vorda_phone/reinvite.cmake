# The daemon and its gateway built first; each black-box case in a network
# namespace of its own.
include(${CMAKE_CURRENT_LIST_DIR}/call_out.cmake)
