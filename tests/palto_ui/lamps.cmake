# The stand-ins are built before the cases run them; each case has a platform
# root of its own, so the cases may run side by side.
add_dependencies(${test_target} devices tezo)
set(own_namespace TRUE)
