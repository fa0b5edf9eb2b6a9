# The recorder is copied under the platform root as the tools palto starts.
add_dependencies(${test_target} tool_recorder)
target_compile_definitions(${test_target} PRIVATE TOOL_RECORDER="$<TARGET_FILE:tool_recorder>")
