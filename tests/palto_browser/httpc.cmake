# The road through the web server stand-in needs its handlers built.
add_dependencies(${test_target} webserver)
