# The stand-in's handlers are built before its tests run it.
add_dependencies(${test_target} webserver)
