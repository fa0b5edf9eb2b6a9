# The server under test is built before its tests run it.
add_dependencies(${test_target} uiserver)
