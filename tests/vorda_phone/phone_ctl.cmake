# The script runs the daemon (or its stand-in) and sets the store with the tool.
include(${CMAKE_CURRENT_LIST_DIR}/vorda_process.cmake)
add_dependencies(${test_target} syscfg_tool)
add_dependencies(${test_target} qord)
add_dependencies(${test_target} devices tezo lurvin pushrec)
