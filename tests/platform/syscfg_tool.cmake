# The tool under test is built before its tests.
add_dependencies(${test_target} syscfg_tool)
