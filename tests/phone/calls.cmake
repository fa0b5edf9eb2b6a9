# The whole phone and its peers run: the daemons, the gateway and the
# stand-ins are built first. Each case lives in a network namespace and a
# platform root of its own: the cases run side by side.
add_dependencies(${test_target} palto uiserver devices tezo qord mgw yabo webserver)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
set(own_namespace TRUE)
set(long_cases "NoAnswer.*")
