# The daemon and its service stand-in are built before the tests run them.
add_dependencies(${test_target} qord nuv)
# Each case has a platform root of its own and no fixed port or name outside
# it: the whole run need not run alone.
set(own_namespace TRUE)
