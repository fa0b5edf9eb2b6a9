# The server under test is built before its tests.
add_dependencies(${test_target} yabo)
