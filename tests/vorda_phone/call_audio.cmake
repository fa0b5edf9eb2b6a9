# The gateway is built before the tests run it.
if(TARGET mgw)
    add_dependencies(${test_target} mgw)
endif()
# Each case runs the daemon and its peers in a network namespace and a
# platform root of its own: the whole run need not run alone.
set(own_namespace TRUE)
