# The daemon is built before the tests run it.
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
# Each case has a platform root and free ports of its own: the whole run
# need not run alone, and it is long, so it starts first.
set(own_namespace TRUE)
