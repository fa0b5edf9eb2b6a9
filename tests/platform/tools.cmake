# The tools under test are built before their tests.
add_dependencies(${test_target} lurvin pushrec)
set(own_namespace TRUE)
