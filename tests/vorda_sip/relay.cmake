# The relay stand-in is built before these tests run it; each case has its
# own on a free port.
add_dependencies(${test_target} socksrelay)
set(own_namespace TRUE)
add_dependencies(${test_target} vorda)
