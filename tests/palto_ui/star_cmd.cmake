# palto with its stand-ins and the service daemon's; each case has a network
# namespace (eth0, eth1) and a platform root of its own: the cases run in
# parallel.
add_dependencies(${test_target} palto uiserver devices tezo qord)
set(own_namespace TRUE)
