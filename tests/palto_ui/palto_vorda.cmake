# The whole phone runs: the daemons and the stand-ins are built first.
add_dependencies(${test_target} palto uiserver qord)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
# Each case has a platform root of its own and free ports only: the whole run
# need not run alone.
set(own_namespace TRUE)
