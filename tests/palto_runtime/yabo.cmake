# The client's integration tests run against the phonebook server stand-in.
add_dependencies(${test_target} yabo)
