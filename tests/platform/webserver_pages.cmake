# The stand-in's handlers are built before its tests run it; the pages are read
# with Mini-XML. No fixed names (a free port, a platform root per case): the
# cases run in parallel.
add_dependencies(${test_target} webserver)
target_link_libraries(${test_target} PRIVATE PkgConfig::MXML)
set(own_namespace TRUE)
