# The incoming-call tests run mgw.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
