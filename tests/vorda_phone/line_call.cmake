# The gateway is built before the tests run it.
if(TARGET mgw)
    add_dependencies(${test_target} mgw)
endif()
