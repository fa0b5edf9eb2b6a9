# The unit tests run mgw; the black-box ones the daemon too, each case in a
# network namespace and a platform root of its own, so the whole run need
# not run alone.
include(${CMAKE_CURRENT_LIST_DIR}/line_mg.cmake)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
set(own_namespace TRUE)
# Three 403s, each 5 s after its transaction ended.
set(long_cases "*ForbiddenGoesRegistryFail*")
