# The stand-in under test is built before its tests run it; each case has a
# platform root of its own, so the cases may run side by side.
add_dependencies(${test_target} devices)
set(own_namespace TRUE)
