# The player under test is built before its tests; each case has a platform
# root of its own.
add_dependencies(${test_target} tezo)
set(own_namespace TRUE)
