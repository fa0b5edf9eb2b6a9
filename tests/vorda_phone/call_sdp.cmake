# The media tests run mgw, built as for the line's gateway tests.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
