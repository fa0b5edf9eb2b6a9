# The daemon and its stand-in are built before the tests run them.
add_dependencies(${test_target} fake_vorda)
target_compile_definitions(${test_target} PRIVATE FAKE_VORDA="$<TARGET_FILE:fake_vorda>")
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
