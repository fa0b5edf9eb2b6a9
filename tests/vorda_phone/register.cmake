# The daemon is built before the tests run it.
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
