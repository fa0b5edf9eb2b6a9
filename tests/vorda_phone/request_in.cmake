# The incoming-call tests run mgw; the black-box ones the daemon too, each
# case in a network namespace of its own.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
if(kind MATCHES "_itest$")
    include(${CMAKE_CURRENT_LIST_DIR}/call_out.cmake)
endif()
